// pmx-host scan: what answers on a line, and where the meter is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "commands/commands.h"
#include "line_speeds.h"
#include "registers/line_trace.h"
#include "run/stop_signal.h"
#include "scan/line_scan.h"
#include "scan/scan_files.h"
#include "serial_port.h"
#include "shared/bench_error.h"
#include "shared/value_lists.h"

namespace bench_host {

namespace {

// Through a gateway only the address is ours to set.
Json::Value settings_for(const ScanFinding& finding) {
  Json::Value settings(Json::objectValue);
  // Indexing a member that is not there creates it, so this reference writes straight into
  // settings. The caller for the JSON output takes the same member out again.
  Json::Value& modbus = settings["modbusSetting"];
  modbus["slave_address"] = finding.slave;
  if (finding.line.gateway) return settings;
  modbus["baud_rate"] = finding.line.baud_rate;
  modbus["parity"] = serial_port::parity_word(finding.line.parity);
  modbus["stop_bits"] = finding.line.stop_bits;
  return settings;
}

// A site of the meters found on one line: each named after its address, with
// its address as its data identifier, so both are unique.
Json::Value site_for(const std::vector<ScanFinding>& meters, const std::string& port,
                     const std::optional<std::string>& rs485) {
  Json::Value site(Json::objectValue);
  site["description"] = "meters found by pmx-host scan";
  site["port"] = port;
  // The meters were found in this mode: a run of the site needs it too.
  if (rs485) site["rs485"] = *rs485;
  site["meters"] = Json::Value(Json::arrayValue);
  for (const ScanFinding& f : meters) {
    Json::Value meter(Json::objectValue);
    meter["name"] = "slave-" + std::to_string(f.slave);
    // The bare file name, without a folder: the site file and the settings files it names are
    // written into the same --write-settings folder.
    meter["settings"] = scan_settings_name(f.slave);
    meter["data_id"] = f.slave;
    site["meters"].append(meter);
  }
  return site;
}

// Two spaces of indentation, and a final newline that writeString() does not add itself.
std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

// Writes `text` to `path` whole or not at all; an existing file is refused.
void write_new_file(const std::string& path, const std::string& text) {
  // lstat() and not stat(): a symbolic link that points nowhere counts as an existing file too,
  // and is refused.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0)
    throw InputError(path + ": already exists; the scan does not replace it");
  // The text goes to a neighbour of the final file first. It must be in the same folder, because a
  // hard link cannot cross file systems.
  const std::string temporary = path + ".tmp";
  // With "x" the open fails when the temporary name is taken, so a leftover .tmp file is refused
  // and not overwritten.
  std::FILE* file = std::fopen(temporary.c_str(), "wxe");
  if (file == nullptr)
    throw InputError(temporary + ": cannot write: " + std::string(std::strerror(errno)));
  // Only remembered here, not thrown on: the file has to be closed first in either case.
  const bool written = std::fputs(text.c_str(), file) >= 0;
  // The order matters. fclose() runs first, so the file is closed on every path and an error in
  // flushing the buffer is seen. link() gives the finished text its final name only after that,
  // and it fails when the name exists, where rename() would replace the file.
  if (std::fclose(file) != 0 || !written || ::link(temporary.c_str(), path.c_str()) != 0) {
    // Taken before unlink(), which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw RuntimeFailure(path + ": cannot write: " + why);
  }
  ::unlink(temporary.c_str());
}

// Writes every file of `outputs` (path, text) or none: an existing one is
// refused before anything is written, and a failure removes those written.
// The scan checks them before its first try too; this is for a file that
// appeared meanwhile.
void write_new_files(const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (const auto& output : outputs) {
    struct stat status {};
    if (::lstat(output.first.c_str(), &status) == 0)
      throw InputError(output.first + ": already exists; the scan does not replace it");
  }
  // Declared outside the try so that the handler can read it. It counts finished files only: if
  // the third of four fails, done is 2, files 0 and 1 are removed, and the third name is left
  // alone, since the file there may belong to somebody else.
  std::size_t done = 0;
  try {
    for (; done < outputs.size(); ++done) write_new_file(outputs[done].first, outputs[done].second);
  } catch (...) {
    for (std::size_t i = 0; i < done; ++i) ::unlink(outputs[i].first.c_str());
    throw;
  }
}

// The folder of --write-settings, created when missing, and every file the
// scan could write into it, checked before the first try: a scan may run for
// minutes, and what it finds must not be lost to a name already taken.
void prepare_output_folder(const std::string& folder, const std::vector<ScanTry>& plan) {
  const std::string option = "--write-settings " + folder;
  std::error_code error;
  // The error_code form does not throw on a file system error, and a folder that is already there
  // is no error, so the scan can write into an existing folder.
  std::filesystem::create_directories(folder, error);
  if (error) throw InputError(option + ": cannot create the folder: " + error.message());
  if (!std::filesystem::is_directory(folder, error)) throw InputError(option + ": not a folder");
  // Creating a file in a folder needs both rights: write for the new entry and search to reach it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw InputError(option + ": cannot write there: " + std::strerror(errno));
  std::vector<std::string> names{kScanSiteName};
  // The plan holds one entry per try, so an address may come up more than once here; a repeated
  // name only costs another lstat().
  for (const ScanTry& attempt : plan) names.push_back(scan_settings_name(attempt.slave));
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0)
      throw InputError(path + ": already exists; the scan does not replace it");
  }
}

// "found slave 5 at 9600 8N1: registers, pmx4410tq"
std::string finding_text(const ScanFinding& f) {
  return "found slave " + std::to_string(f.slave) + " at " + line_setting_text(f.line) + ": " +
         f.answer + (f.meter_model ? ", pmx4410tq" : ", not this meter");
}

// One parity per word, in the order given. The invalid_argument thrown for a bad word carries no
// option name; limits_of() catches it and adds that.
std::vector<EnumParity> parities_of(const std::vector<std::string>& arguments) {
  std::vector<EnumParity> parities;
  for (const std::string& word : list_words(arguments)) {
    EnumParity parity = ParityNone;
    if (!serial_port::parse_parity_word(word, parity))
      throw std::invalid_argument(word + " is not a parity: none, even or odd");
    parities.push_back(parity);
  }
  return parities;
}

// Words are compared as text with the standard speeds, not converted to numbers. So "09600" is
// refused although 9600 is a speed, and a number too long for an int needs no handling of its own.
std::vector<int> bauds_of(const std::vector<std::string>& arguments) {
  const std::vector<int> kSpeeds = modbus_rtu::standard_baud_rates();
  std::vector<int> bauds;
  for (const std::string& word : list_words(arguments)) {
    const auto speed = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                    [&](int s) { return std::to_string(s) == word; });
    if (speed == kSpeeds.end())
      throw std::invalid_argument(word +
                                  " is not a speed: " + modbus_rtu::standard_baud_rates_text());
    bauds.push_back(*speed);
  }
  return bauds;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// A list that was not given keeps the default of ScanLimits. Given lists are parsed before the
// gateway rule is checked, so a misspelt word is reported ahead of a list that a gateway does not
// allow.
ScanLimits limits_of(const ScanOptions& options) {
  ScanLimits limits;
  limits.gateway = is_gateway_address(options.port);
  // Puts the option and its words before the parser's complaint, for example "--parities odd foo:
  // foo is not a parity: none, even or odd".
  const auto list = [](const char* option, const std::vector<std::string>& given,
                       const auto& parse) {
    try {
      return parse(given);
    } catch (const std::invalid_argument& e) {
      throw InputError(std::string(option) + " " + joined(given) + ": " + e.what());
    }
  };
  if (!options.bauds.empty()) limits.bauds = list("--bauds", options.bauds, bauds_of);
  if (!options.parities.empty())
    limits.parities = list("--parities", options.parities, parities_of);
  if (!options.addresses.empty())
    limits.addresses = list("--addresses", options.addresses, parse_address_list);
  if (limits.gateway && (!options.bauds.empty() || !options.parities.empty()))
    throw InputError(std::string(options.bauds.empty() ? "--parities" : "--bauds") +
                     ": through a gateway (" + options.port +
                     ") the scan tries addresses only; the serial side is set on the gateway");
  return limits;
}

std::string duration_text(double seconds) {
  // Rounds to the nearest second before the choice of form, so 59.6 becomes 60 and prints as "1m
  // 00s", not as "60s"; 125 prints as "2m 05s". This holds for values that are not negative.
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

// Input and output names are checked before the line is touched. The scan then collects findings
// through a callback, and whatever was found is written and printed before a held failure is
// thrown again. The exit status says whether this meter model was found, not whether the scan ran
// to its end.
int scan_command(ScanOptions options) {
  const ScanLimits limits = limits_of(options);
  const std::vector<ScanTry> plan = scan_plan(limits);
  if (plan.empty())
    throw InputError("scan: --bauds, --parities and --addresses leave nothing to try");
  if (limits.gateway) {
    std::string error;
    if (!gateway_address_valid(options.port, error))
      throw InputError("--port " + options.port + ": " + error);
  }
  const std::optional<Rs485Request> rs485 = rs485_for_port(options.rs485, "--rs485", options.port);
  if (!options.write_settings.empty()) prepare_output_folder(options.write_settings, plan);
  std::optional<std::chrono::milliseconds> timeout;
  if (options.timeout_ms) timeout = std::chrono::milliseconds(*options.timeout_ms);

  std::unique_ptr<LineTrace> trace;
  if (options.trace) trace = std::make_unique<LineTrace>(*options.trace);
  if (trace) trace->start(SerialLink::Clock::now());
  install_stop_handlers();

  // The bar that redraws itself needs a terminal and is not used together with --trace. Otherwise
  // progress is one line for each new line setting.
  const bool terminal = ::isatty(STDERR_FILENO) != 0 && !trace;
  const auto started = std::chrono::steady_clock::now();
  std::string last_setting;
  auto progress = [&](const ScanProgress& p) {
    const std::string setting = line_setting_text(p.current->line);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // With 50 of 200 tries done in 10 s the rate is 5 per second, and the 150 left take about 30
    // s. The tests for zero here and below keep the first call from dividing by nothing.
    const double rate = elapsed > 0 ? static_cast<double>(p.tries_done) / elapsed : 0.0;
    if (terminal) {
      constexpr int kWidth = 30;
      // Multiplied before it is divided, as these are whole numbers: 30 * 50 / 200 gives 7 marks,
      // while 50 / 200 alone would be 0.
      const int filled = static_cast<int>(kWidth * p.tries_done / p.tries_planned);
      const double left = rate > 0 ? static_cast<double>(p.tries_planned - p.tries_done) / rate : 0;
      // The carriage return redraws the line in place; the spaces at its end cover what a slightly
      // longer text left behind.
      std::fprintf(stderr, "\r[%-*s] %zu/%zu tries, %.1f/s, %s left, %s slave %d   ", kWidth,
                   std::string(static_cast<std::size_t>(filled), '#').c_str(), p.tries_done,
                   p.tries_planned, rate, duration_text(left).c_str(), setting.c_str(),
                   p.current->slave);
    } else if (setting != last_setting) {
      std::fprintf(stderr, "pmx-host: scanning %s\n", setting.c_str());
    }
    last_setting = setting;
  };
  // What was found is kept whatever ends the scan: the table and the files
  // come before the failure is reported.
  std::vector<ScanFinding> found;
  // Holds the first failure of the scan or of writing the files until the results are out.
  std::exception_ptr failure;
  try {
    scan_line(
        options.port, rs485, plan, timeout, options.all, [] { return stop_requested(); }, progress,
        [&](const ScanFinding& f) {
          found.push_back(f);
          // On a terminal the bar is erased first, so the finding gets a clean line and the next
          // progress call draws the bar below it.
          std::fprintf(stderr, "%spmx-host: %s\n", terminal ? "\r\x1b[K" : "",
                       finding_text(f).c_str());
        },
        trace.get());
  } catch (const std::exception&) {
    // With nothing found there is nothing to keep, so the failure goes out at once, without a
    // table or JSON.
    if (found.empty()) throw;
    failure = std::current_exception();
  }
  if (terminal) std::fprintf(stderr, "\n");
  if (trace) trace->finish();
  // Fixed before the files are written: a failure to write them still ends the command with an
  // error, but "complete" speaks of the scan alone.
  const bool complete = !stop_requested() && !failure;
  if (stop_requested()) std::fprintf(stderr, "pmx-host: scan interrupted; found so far:\n");
  if (failure) std::fprintf(stderr, "pmx-host: scan cut short; found so far:\n");

  std::vector<std::string> written;
  std::string site_written;
  if (!options.write_settings.empty()) {
    const ScanFiles files = scan_files(found);
    // site.front() is read in the message, so this relies on scan_files() leaving a meter out only
    // when the site holds at least one.
    for (const ScanFinding& f : files.left_out)
      std::fprintf(stderr, "pmx-host: slave %d answered at %s, not at %s: left out of %s\n",
                   f.slave, line_setting_text(f.line).c_str(),
                   line_setting_text(files.site.front().line).c_str(), kScanSiteName);
    // Meters go in first and the site last. The code below depends on it: outputs[i] is the file
    // of files.meters[i], and back() is the site file.
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const ScanFinding& f : files.meters)
      outputs.emplace_back(options.write_settings + "/" + scan_settings_name(f.slave),
                           json_text(settings_for(f)));
    if (!files.site.empty()) {
      outputs.emplace_back(options.write_settings + "/" + kScanSiteName,
                           json_text(site_for(files.site, options.port, options.rs485)));
    }
    try {
      // All files or none, so the names are recorded only after this returns; after a failure both
      // lists report nothing written.
      write_new_files(outputs);
      for (std::size_t i = 0; i < files.meters.size(); ++i) written.push_back(outputs[i].first);
      if (!files.site.empty()) site_written = outputs.back().first;
    } catch (const std::exception&) {
      // A failure of the scan itself came first and is the one reported.
      if (!failure) failure = std::current_exception();
    }
  }

  if (options.json) {
    Json::Value out(Json::objectValue);
    out["found"] = Json::Value(Json::arrayValue);
    for (const ScanFinding& f : found) {
      // Reuses the settings a finding would be saved with, so an item found through a gateway has
      // an address but no speed, parity or stop bits.
      Json::Value item = settings_for(f)["modbusSetting"];
      item["line"] = line_setting_text(f.line);
      item["answer"] = f.answer;
      item["meter_model"] = f.meter_model;
      out["found"].append(item);
    }
    out["complete"] = complete;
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
  // Output is buffered, so a full disk or a closed pipe may show only here. The check comes before
  // the held failure is thrown again.
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  if (failure) std::rethrow_exception(failure);
  // One meter of this model is enough for success, even after an interrupted scan; other devices
  // alone are not.
  for (const ScanFinding& f : found)
    if (f.meter_model) return kExitOk;
  return kExitRuntimeFailure;
}

}  // namespace bench_host
