#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/writer.h>

#include "commands/commands.h"
#include "history/history_view.h"
#include "history/report_data.h"
#include "history/report_page.h"
#include "input_file.h"
#include "run/bench_controller.h"
#include "shared/bench_error.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

// The chart library comes from Debian's libjs-dygraphs and is copied into
// every report, so that the page needs nothing but itself.
constexpr const char kDygraphsDir[] = "/usr/share/javascript/dygraphs/";

std::string read_library_file(const std::string& name) {
  const std::string path = kDygraphsDir + name;
  std::string body;
  try {
    body = tool_input::read_regular_file(path);
  } catch (const tool_input::FileRefused& e) {
    const std::string reason =
        e.error_number() != 0 ? std::strerror(e.error_number()) : "not a regular file";
    throw RuntimeFailure(path + ": cannot read the chart library (" + reason +
                         "): install the Debian package libjs-dygraphs "
                         "(scripts/install-deps.sh does)");
  }
  // A source-map comment would make a browser's tools fetch the map.
  for (const char* marker : {"//# sourceMappingURL=", "/*# sourceMappingURL="}) {
    const std::size_t at = body.find(marker);
    if (at != std::string::npos) body.erase(at, body.find('\n', at) - at);
  }
  // Inside a script or style element only a closing tag ends it early, and a
  // "</" outside strings (a regular expression such as /</g) must stay as it
  // is, so a library text holding a closing tag is refused, not patched.
  for (const char* tag : {"</script", "</style", "<!--"}) {
    std::string lower = body;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(tag) != std::string::npos)
      throw RuntimeFailure(path + ": the chart library holds \"" + tag +
                           "\" and cannot be written into a page");
  }
  return body;
}

// Writes `text` to `path` through a temporary file beside it, so that a
// failure leaves no half-written report.
void write_whole_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw InputError(path + ": cannot write the report: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      throw RuntimeFailure(path + ": cannot write the report: " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw RuntimeFailure(path + ": cannot write the report: " + reason);
  }
}

}  // namespace

int report_command(ReportOptions options) {
  const TimeRange range = parse_time_range(options.from, options.to);
  HistoryStore store = HistoryStore::open_for_reading(options.history_path);
  const std::optional<std::string> meter = asked_meter(store, options.meter);
  const std::vector<std::string> site_meters = site_meters_in_order(store);
  const std::string library_js = read_library_file("dygraph.min.js");
  const std::string library_css = read_library_file("dygraph.min.css");
  if (meter || site_meters.empty()) {
    const ReportData data = build_report_data(store, range, kReportBuckets, meter);
    write_whole_file(options.output_path, report_page(data, library_js, library_css));
    std::fprintf(stderr, "pmx-host: %s: %zu rounds, %zu completed, %zu points drawn per series\n",
                 options.output_path.c_str(), data.attempted, data.completed, data.rows.size());
    return kExitOk;
  }
  std::vector<ReportData> meters;
  std::size_t attempted = 0, completed = 0;
  for (const std::string& name : site_meters) {
    meters.push_back(build_report_data(store, range, kReportBuckets, name));
    attempted += meters.back().attempted;
    completed += meters.back().completed;
  }
  // Rows of a lone meter from before the site came to the file.
  ReportData lone = build_report_data(store, range, kReportBuckets, std::string());
  if (lone.attempted > 0) {
    lone.meter = "lone meter";
    attempted += lone.attempted;
    completed += lone.completed;
    meters.insert(meters.begin(), std::move(lone));
  }
  write_whole_file(
      options.output_path,
      site_page(store.path(), meters, build_bus_report(store, range), library_js, library_css));
  std::fprintf(stderr, "pmx-host: %s: %zu meters, %zu rounds, %zu completed\n",
               options.output_path.c_str(), meters.size(), attempted, completed);
  return kExitOk;
}

}  // namespace bench_host
