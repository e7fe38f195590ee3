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
#include "history/report_page_assets.h"
#include "input_file.h"
#include "run/bench_controller.h"
#include "shared/bench_error.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

// The chart library comes from Debian's libjs-dygraphs and is copied into
// every report, so that the page needs nothing but itself.
constexpr const char kDygraphsDir[] = "/usr/share/javascript/dygraphs/";

const char* const kPhases[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};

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

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string figure(double value) {
  // Two decimals are what a person compares; the table is not a data export.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The report's data for the page script, safe inside a script element.
std::string page_data(const ReportData& data) {
  Json::Value out(Json::objectValue);
  Json::Value& rows = out["rows"] = Json::Value(Json::arrayValue);
  for (const DrawnRow& drawn : data.rows) {
    Json::Value row(Json::arrayValue);
    row.append(static_cast<Json::Int64>(drawn.time_ms));
    for (const auto& value : drawn.values) row.append(value ? Json::Value(*value) : Json::Value());
    rows.append(row);
  }
  Json::Value& failures = out["failures"] = Json::Value(Json::arrayValue);
  for (const FailureMark& mark : data.failures) {
    Json::Value entry(Json::objectValue);
    entry["t"] = static_cast<Json::Int64>(mark.time_ms);
    entry["kind"] = mark.kind;
    entry["count"] = static_cast<Json::UInt64>(mark.count);
    failures.append(entry);
  }
  Json::Value& kinds = out["kinds"] = Json::Value(Json::objectValue);
  for (const auto& [kind, count] : data.failed_by_kind)
    kinds[kind] = static_cast<Json::UInt64>(count);
  Json::Value& alarms = out["alarms"] = Json::Value(Json::arrayValue);
  for (const AlarmPeriod& period : data.alarm_periods) {
    Json::Value entry(Json::objectValue);
    entry["begin"] = static_cast<Json::Int64>(period.begin_ms);
    entry["end"] = static_cast<Json::Int64>(period.end_ms);
    entry["caption"] = period.caption;
    alarms.append(entry);
  }
  Json::Value& limits = out["limits"] = Json::Value(Json::arrayValue);
  for (const RunLimits& run : data.limits) {
    Json::Value entry(Json::objectValue);
    entry["run"] = static_cast<Json::Int64>(run.run_id);
    entry["begin"] = static_cast<Json::Int64>(run.begin_ms);
    entry["end"] = static_cast<Json::Int64>(run.end_ms);
    entry["signals"] = run.limits;
    limits.append(entry);
  }
  out["thinned"] = data.thinned;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  std::string text = Json::writeString(builder, out);
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return safe;
}

std::string summary_html(const ReportData& data) {
  std::string html =
      "<table class=\"figures\"><tr><th></th><th>min</th><th>mean</th><th>max</th>"
      "<th>rounds</th></tr>\n";
  for (std::size_t s = 0; s < 6; ++s) {
    const PhaseStats& stats = data.stats[s];
    const char* unit = s < 3 ? " V" : " A";
    html += std::string("<tr><th>") + kPhases[s] + unit + "</th>";
    if (stats.count == 0) {
      html += "<td>-</td><td>-</td><td>-</td>";
    } else {
      html += "<td>" + figure(stats.min) + "</td><td>" + figure(stats.mean) + "</td><td>" +
              figure(stats.max) + "</td>";
    }
    html += "<td>" + std::to_string(stats.count) + "</td></tr>\n";
  }
  html += "</table>\n<table class=\"figures\">";
  const double availability = data.attempted == 0 ? 0.0
                                                  : 100.0 * static_cast<double>(data.completed) /
                                                        static_cast<double>(data.attempted);
  html += "<tr><th>rounds attempted</th><td>" + std::to_string(data.attempted) + "</td></tr>";
  html += "<tr><th>rounds completed</th><td>" + std::to_string(data.completed) + "</td></tr>";
  html += "<tr><th>availability</th><td id=\"availability\">" +
          (data.attempted == 0 ? std::string("-") : figure(availability) + " %") + "</td></tr>";
  for (const auto& [kind, count] : data.failed_by_kind)
    html += "<tr><th>failed: <span class=\"kind\" data-kind=\"" + html_escape(kind) + "\">" +
            html_escape(kind) + "</span></th><td>" + std::to_string(count) + "</td></tr>";
  html += "<tr><th>alarms raised</th><td>" + std::to_string(data.alarms_raised) + "</td></tr>";
  html += "<tr><th>link outages</th><td>" + std::to_string(data.outages.size()) + "</td></tr>";
  return html + "</table>\n";
}

std::string alarms_html(const ReportData& data) {
  if (data.alarm_periods.empty()) return "<p>No alarm stood in this range.</p>\n";
  std::string html =
      "<table class=\"list\"><tr><th>from</th><th>to</th><th>alarm</th><th>id</th></tr>\n";
  for (const AlarmPeriod& period : data.alarm_periods) {
    html += "<tr><td>" + html_escape(period.begin_text) + "</td><td>" +
            (period.still_active ? std::string("still active") : html_escape(period.end_text)) +
            "</td><td>" + html_escape(period.caption) + "</td><td>" +
            html_escape(period.signal_id + "/" + period.alarm_id) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

std::string outages_html(const ReportData& data) {
  if (data.outages.empty()) return "<p>The link did not go down in this range.</p>\n";
  std::string html =
      "<table class=\"list\"><tr><th>down</th><th>back</th><th>rounds missed</th>"
      "<th>reason</th></tr>\n";
  for (const OutageRow& outage : data.outages)
    html += "<tr><td>" + html_escape(outage.began) + "</td><td>" + html_escape(outage.ended) +
            "</td><td>" + std::to_string(outage.rounds_missed) + "</td><td>" +
            html_escape(outage.reason) + "</td></tr>\n";
  return html + "</table>\n";
}

std::string report_page(const ReportData& data, const std::string& library_js,
                        const std::string& library_css) {
  std::string range = data.attempted == 0 ? std::string("no rounds in this range")
                                          : data.first_time + " to " + data.last_time;
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing may be fetched: the page is whole in itself.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
  const std::string shown = data.meter.empty() ? data.file : data.meter + " in " + data.file;
  html += "<title>Meter history: " + html_escape(shown) + "</title>\n";
  html += "<style>\n" + library_css + "\n" + kPageStyle + "</style>\n";
  html += "<script>\n" + library_js + "\n</script>\n</head>\n<body>\n";
  html += "<h1>Meter history</h1>\n<p class=\"meta\">" + html_escape(shown) + ", " +
          html_escape(range) + ". Written " + html_escape(local_time_now()) + " by pmx-host.";
  if (data.thinned)
    html += " " + std::to_string(data.attempted) +
            " rounds: each of 1000 equal spans of time is drawn by its lowest and highest "
            "value per phase, so spikes stay visible.";
  html += "</p>\n<h2>Summary</h2>\n<div class=\"summary\">" + summary_html(data) + "</div>\n";
  html +=
      "<h2>Phase voltages</h2>\n<div id=\"voltages\" class=\"chart\"></div>"
      "<div id=\"voltages-labels\" class=\"labels\"></div>\n";
  html +=
      "<h2>Phase currents</h2>\n<div id=\"currents\" class=\"chart\"></div>"
      "<div id=\"currents-labels\" class=\"labels\"></div>\n";
  html += "<p class=\"key\" id=\"key\"></p>\n";
  html += "<h2>Alarms</h2>\n" + alarms_html(data);
  html += "<h2>Link outages</h2>\n" + outages_html(data);
  html += "<pre id=\"report-check\" hidden></pre>\n";
  html += "<script>\nvar REPORT = " + page_data(data) + ";\n" + kPageScript + "</script>\n";
  html += "</body>\n</html>\n";
  return html;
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
  const std::string library_js = read_library_file("dygraph.min.js");
  const std::string library_css = read_library_file("dygraph.min.css");
  const ReportData data =
      build_report_data(store, range, kReportBuckets, asked_meter(store, options.meter));
  write_whole_file(options.output_path, report_page(data, library_js, library_css));
  std::fprintf(stderr, "pmx-host: %s: %zu rounds, %zu completed, %zu points drawn per series\n",
               options.output_path.c_str(), data.attempted, data.completed, data.rows.size());
  return kExitOk;
}

}  // namespace bench_host
