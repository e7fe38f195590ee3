// pmx-host scan: what answers on a line, and where the meter is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "commands/commands.h"
#include "registers/line_trace.h"
#include "run/stop_signal.h"
#include "scan/line_scan.h"
#include "scan/scan_files.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

EnumParity parity_named(const std::string& word) {
  return word == "even" ? ParityEven : word == "odd" ? ParityOdd : ParityNone;
}

const char* parity_word_of(EnumParity parity) {
  return parity == ParityEven ? "even" : parity == ParityOdd ? "odd" : "none";
}

Json::Value settings_for(const ScanFinding& finding) {
  Json::Value settings(Json::objectValue);
  Json::Value& modbus = settings["modbusSetting"];
  modbus["slave_address"] = finding.slave;
  modbus["baud_rate"] = finding.line.baud_rate;
  modbus["parity"] = parity_word_of(finding.line.parity);
  modbus["stop_bits"] = finding.line.stop_bits;
  return settings;
}

// A site of the meters found on one line: each named after its address, with
// its address as its data identifier, so both are unique.
Json::Value site_for(const std::vector<ScanFinding>& meters, const std::string& port) {
  Json::Value site(Json::objectValue);
  site["description"] = "meters found by pmx-host scan";
  site["port"] = port;
  site["meters"] = Json::Value(Json::arrayValue);
  for (const ScanFinding& f : meters) {
    Json::Value meter(Json::objectValue);
    meter["name"] = "slave-" + std::to_string(f.slave);
    meter["settings"] = scan_settings_name(f.slave);
    meter["data_id"] = f.slave;
    site["meters"].append(meter);
  }
  return site;
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

// Writes `text` to `path` whole or not at all; an existing file is refused.
void write_new_file(const std::string& path, const std::string& text) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0)
    throw InputError(path + ": already exists; the scan does not replace it");
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wxe");
  if (file == nullptr)
    throw InputError(temporary + ": cannot write: " + std::string(std::strerror(errno)));
  const bool written = std::fputs(text.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written || ::link(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw RuntimeFailure(path + ": cannot write: " + why);
  }
  ::unlink(temporary.c_str());
}

// Writes every file of `outputs` (path, text) or none: an existing one is
// refused before anything is written, and a failure removes those written.
void write_new_files(const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (const auto& output : outputs) {
    struct stat status {};
    if (::lstat(output.first.c_str(), &status) == 0)
      throw InputError(output.first + ": already exists; the scan does not replace it");
  }
  std::size_t done = 0;
  try {
    for (; done < outputs.size(); ++done) write_new_file(outputs[done].first, outputs[done].second);
  } catch (...) {
    for (std::size_t i = 0; i < done; ++i) ::unlink(outputs[i].first.c_str());
    throw;
  }
}

std::string duration_text(double seconds) {
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 60) {
    std::snprintf(text, sizeof text, "%ldm %02lds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lds", whole);
  }
  return text;
}

}  // namespace

int scan_command(ScanOptions options) {
  ScanLimits limits;
  limits.bauds = options.bauds;
  for (const std::string& word : options.parities) limits.parities.push_back(parity_named(word));
  if (!options.addresses.empty()) {
    try {
      limits.addresses = parse_address_list(options.addresses);
    } catch (const std::invalid_argument& e) {
      throw InputError("--addresses " + options.addresses + ": " + e.what());
    }
  }
  if (!options.write_settings.empty()) {
    struct stat status {};
    if (::stat(options.write_settings.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
      throw InputError("--write-settings " + options.write_settings + ": not a folder");
  }
  const std::vector<ScanTry> plan = scan_plan(limits);
  if (plan.empty())
    throw InputError("scan: --bauds, --parities and --addresses leave nothing to try");
  std::optional<std::chrono::milliseconds> timeout;
  if (options.timeout_ms) timeout = std::chrono::milliseconds(*options.timeout_ms);

  std::unique_ptr<LineTrace> trace;
  if (options.trace) trace = std::make_unique<LineTrace>(*options.trace);
  if (trace) trace->start(SerialLink::Clock::now());
  install_stop_handlers();

  const bool terminal = ::isatty(STDERR_FILENO) != 0 && !trace;
  const auto started = std::chrono::steady_clock::now();
  std::string last_setting;
  auto progress = [&](const ScanProgress& p) {
    const std::string setting = line_setting_text(p.current->line);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = elapsed > 0 ? static_cast<double>(p.tries_done) / elapsed : 0.0;
    if (terminal) {
      constexpr int kWidth = 30;
      const int filled = static_cast<int>(kWidth * p.tries_done / p.tries_planned);
      const double left = rate > 0 ? static_cast<double>(p.tries_planned - p.tries_done) / rate : 0;
      std::fprintf(stderr, "\r[%-*s] %zu/%zu tries, %.1f/s, %s left, %s slave %d   ", kWidth,
                   std::string(static_cast<std::size_t>(filled), '#').c_str(), p.tries_done,
                   p.tries_planned, rate, duration_text(left).c_str(), setting.c_str(),
                   p.current->slave);
    } else if (setting != last_setting) {
      std::fprintf(stderr, "pmx-host: scanning %s\n", setting.c_str());
    }
    last_setting = setting;
  };
  const std::vector<ScanFinding> found = scan_line(
      options.port, plan, timeout, options.all, [] { return stop_requested(); }, progress,
      trace ? std::function<void(const LineEvent&)>([&](const LineEvent& e) { trace->write(e); })
            : std::function<void(const LineEvent&)>());
  if (terminal) std::fprintf(stderr, "\n");
  if (trace) trace->finish();
  if (stop_requested()) std::fprintf(stderr, "pmx-host: scan interrupted; found so far:\n");

  std::vector<std::string> written;
  std::string site_written;
  if (!options.write_settings.empty()) {
    const ScanFiles files = scan_files(found);
    for (const ScanFinding& f : files.left_out)
      std::fprintf(stderr, "pmx-host: slave %d answered at %s, not at %s: left out of %s\n",
                   f.slave, line_setting_text(f.line).c_str(),
                   line_setting_text(files.site.front().line).c_str(), kScanSiteName);
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const ScanFinding& f : files.meters)
      outputs.emplace_back(options.write_settings + "/" + scan_settings_name(f.slave),
                           json_text(settings_for(f)));
    if (!files.site.empty()) {
      site_written = options.write_settings + "/" + kScanSiteName;
      outputs.emplace_back(site_written, json_text(site_for(files.site, options.port)));
    }
    write_new_files(outputs);
    for (std::size_t i = 0; i < files.meters.size(); ++i) written.push_back(outputs[i].first);
  }

  if (options.json) {
    Json::Value out(Json::objectValue);
    out["found"] = Json::Value(Json::arrayValue);
    for (const ScanFinding& f : found) {
      Json::Value item = settings_for(f)["modbusSetting"];
      item["answer"] = f.answer;
      item["meter_model"] = f.meter_model;
      out["found"].append(item);
    }
    out["complete"] = !stop_requested();
    out["settings_written"] = Json::Value(Json::arrayValue);
    for (const std::string& path : written) out["settings_written"].append(path);
    out["site_written"] = site_written.empty() ? Json::Value() : Json::Value(site_written);
    std::fputs(json_text(out).c_str(), stdout);
  } else {
    std::printf("%-12s %-6s %-12s %s\n", "line", "slave", "answer", "model");
    for (const ScanFinding& f : found)
      std::printf("%-12s %-6d %-12s %s\n", line_setting_text(f.line).c_str(), f.slave,
                  f.answer.c_str(), f.meter_model ? "pmx4410tq" : "-");
    for (const std::string& path : written) std::printf("settings written to %s\n", path.c_str());
    if (!site_written.empty()) std::printf("site written to %s\n", site_written.c_str());
  }
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  for (const ScanFinding& f : found)
    if (f.meter_model) return kExitOk;
  return kExitRuntimeFailure;
}

}  // namespace bench_host
