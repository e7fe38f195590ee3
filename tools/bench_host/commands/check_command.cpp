/*
 * Puts one device, or every meter of a site file, through its settings step and reports what the
 * lint finds, as text or JSON. Both ways go through check_device, whose session ends when it
 * returns, so a DeviceCheck carries finished text and the few values the site report needs.
 * check_site adds what no single meter shows: the shared line, one cycle's wire time against the
 * interval, and time-outs against a stored history. The report is written only after the plug-in's
 * output is settled, and a failure kept in a DeviceCheck is thrown after that.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "check/settings_lint.h"
#include "commands/commands.h"
#include "history/history_store.h"
#include "host/spmodbus.h"
#include "quoted_text.h"
#include "serial_port.h"
#include "session/loaded_settings.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"
#include "shared/record_view.h"
#include "shared/timeout_advice.h"
#include "site/site_file.h"
#include "site/wire_floor.h"

namespace bench_host {

namespace {

Json::Value string_map(const std::map<std::string, std::string>& table) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

// The tuple holds, in order, the alarm id, the limit, the recovery value, active and the level.
// The fields are reached by position, so a change of that order in LimitTable must be followed
// here.
Json::Value limit_table(const LimitTable& table) {
  Json::Value out(Json::objectValue);
  for (const auto& [signal, tuple] : table) {
    Json::Value entry(Json::objectValue);
    entry["alarm_id"] = std::get<0>(tuple);
    entry["limit"] = shortest_double(std::get<1>(tuple));
    entry["recovery"] = shortest_double(std::get<2>(tuple));
    entry["active"] = std::get<3>(tuple);
    entry["level"] = std::get<4>(tuple);
    out[signal] = entry;
  }
  return out;
}

// Loops because write may take only part of the text: if 4096 of 10000 bytes go out, the next call
// starts at byte 4096. An empty text makes no call at all.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrives before any byte is written is no failure; the same piece is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw RuntimeFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

std::string padded(const std::string& text, std::size_t width) {
  // Columns are counted in characters, not bytes: captions may be Chinese.
  std::size_t shown = 0;
  // A UTF-8 continuation byte has 10 as its top two bits and is not counted, so "电流" is six bytes
  // but two characters, and a width of 14 adds 12 spaces.
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  // A text that fills or overruns its column still gets one space, so it does not run into the
  // next one.
  return text + std::string(width > shown ? width - shown : 1, ' ');
}

std::string alarm_table(const std::vector<ArmedAlarm>& alarms) {
  // The table is this tool's reading of the settings and the rule file, not
  // the device's memory.
  if (alarms.empty()) return "armed alarms (pmx-host's reading of the files): none\n";
  std::string text = "armed alarms (pmx-host's reading of the files):\n";
  const auto row = [](const std::string& id, const std::string& signal, const std::string& raised,
                      const std::string& cleared, const std::string& level) {
    using tool_input::one_line;
    return "  " + padded(one_line(id), 14) + padded(one_line(signal), 10) +
           padded(one_line(raised), 24) + padded(one_line(cleared), 16) + one_line(level) + "\n";
  };
  text += row("alarm", "signal", "raised when", "clears when", "level");
  for (const ArmedAlarm& a : alarms)
    text += row(a.alarm_id, a.signal, a.raised_when, a.cleared_when, a.level);
  return text;
}

}  // namespace

namespace {

// What check found for one device.
struct DeviceCheck {
  std::string text;  // the report for people, or the JSON object's text
  bool has_findings = false;
  // The name stays empty until check_site fills it in from the site file.
  MeterLine line;
  long response_timeout_ms = 0;
  // Thrown once every report is out: the device's settings step failed.
  std::optional<std::string> failure;
};

// Throws InputError when the plug-in's device is not a pmx4410tq or not a Modbus master. A failed
// or refused settings step is kept in `failure` instead, so that findings which may explain it can
// still be printed; only JSON gives up early on a failed step.
DeviceCheck check_device(const DeviceOptions& options, bool json) {
  auto controller = std::make_shared<ORNController>();
  DeviceSession session(options, controller, true);
  ORNSPDevice& device = session.device();
  if (device.DeviceType() != "pmx4410tq")
    throw InputError(session.plugin_path() +
                     ": check reads the tables of a pmx4410tq device, "
                     "this plug-in made a \"" +
                     device.DeviceType() + "\"");
  const std::optional<LoadedSettings> loaded = loaded_settings_of(session);
  if (!loaded) throw InputError(session.plugin_path() + ": not a pmx4410tq device");
  // `meter` refers into `loaded`, and the lint input is given its address, so `loaded` has to stay
  // alive to the end of the function.
  const LoadedSettings& meter = *loaded;
  const auto* master = dynamic_cast<const SPModbus*>(&device);
  if (master == nullptr)
    throw InputError(session.plugin_path() + ": the plug-in's device is not a Modbus master");

  const LintInput lint = lint_input_of(session, options, &meter);
  const std::vector<Finding> findings = lint_settings(lint);

  DeviceCheck check;
  check.has_findings = !findings.empty();
  check.line =
      MeterLine{"", master->slave_address(), device.baud_rate, device.parity, device.stop_bits};
  check.response_timeout_ms = static_cast<long>(master->response_timeout().count());
  // The step can end badly in two ways: init_failure() holds a message when it failed, and a false
  // init_result() is a refusal by the device, to which its last diagnostic is added if there is
  // one. The failure is tested first so that it is not reported as a mere refusal.
  if (session.init_failure())
    check.failure =
        options.settings_path + ": the device's settings step failed: " + *session.init_failure();
  else if (!session.init_result())
    check.failure = options.settings_path + ": the device refused its settings" +
                    (session.last_diagnostic().empty() ? "" : ": " + session.last_diagnostic());

  if (!json) {
    std::string text =
        "settings: " + lint.settings_path + ", carrier mode " + std::to_string(meter.b_mode) +
        ", rule file: " + (lint.rule_file.empty() ? std::string("none") : lint.rule_file) + "\n";
    // No alarms are listed after a failed step; after a refusal they still are, since the table
    // comes from the files.
    if (!session.init_failure()) text += alarm_table(armed_alarms(meter, session.host_tables()));
    text += findings.empty() ? "no findings\n" : "findings:\n";
    // A key or name from the files may hold a line break; each finding stays
    // one line.
    for (const Finding& f : findings)
      text += "  " + tool_input::one_line(f.where) + ": " + tool_input::one_line(f.text) + "\n";
    check.text = text;
    return check;
  }
  // A failed step gives no JSON object, and in a site the throw also ends the check of the other
  // meters before anything is printed. A refused step goes on and yields an object that carries
  // the false result in init_setting.
  if (session.init_failure()) throw InputError(*check.failure);

  Json::Value out(Json::objectValue);
  out["settings"] = options.settings_path;
  out["data_id"] = device.DataId();
  out["device_type"] = device.DeviceType();
  out["init_setting"] = session.init_result();
  // What follows of the settings and the rules is pmx-host's reading of the
  // files, with the plug-in's rule-loading code; the device keeps its own.
  out["tables_read_by"] = "pmx-host";
  out["b_mode"] = meter.b_mode;
  out["rule_file"] = session.rule_file() && !session.rule_file()->empty()
                         ? Json::Value(*session.rule_file())
                         : Json::Value();
  out["ct_ratio"] = meter.ct_ratio;
  out["has_a"] = meter.has_a;
  out["has_b"] = meter.has_b;
  out["has_c"] = meter.has_c;

  Json::Value modbus(Json::objectValue);
  modbus["slave_address"] = master->slave_address();
  modbus["response_timeout_ms"] = static_cast<Json::Int64>(master->response_timeout().count());
  modbus["baud_rate"] = device.baud_rate;
  modbus["parity"] = serial_port::parity_word(device.parity);
  modbus["stop_bits"] = device.stop_bits;
  out["modbus"] = modbus;

  Json::Value ai(Json::objectValue);
  for (const auto& [name, rule] : meter.ai_rules) {
    Json::Value entry(Json::objectValue);
    entry["id"] = rule.first;
    entry["name"] = rule.second;
    ai[name] = entry;
  }
  out["ai_rules"] = ai;
  out["alarm_rules"] = string_map(meter.alarm_rules);
  out["signal_names"] = string_map(meter.signal_names);
  out["signal_descriptors"] = string_map(meter.signal_descriptors);
  out["up_limits"] = limit_table(meter.up_limits);
  out["up2_limits"] = limit_table(meter.up2_limits);
  out["low_limits"] = limit_table(meter.low_limits);
  out["low2_limits"] = limit_table(meter.low2_limits);
  Json::Value found(Json::arrayValue);
  for (const Finding& f : findings) {
    Json::Value entry(Json::objectValue);
    entry["where"] = f.where;
    entry["text"] = f.text;
    found.append(entry);
  }
  out["findings"] = found;

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  check.text = Json::writeString(builder, with_valid_utf8(out)) + "\n";
  return check;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// A meter's time-out judged by the longest response of its last run in a
// history that measured one.
struct StoredTimeout {
  std::optional<LedgerRow> ledger;  // nothing: no measured reply stored
  double request_wire_ms = 0;       // at the site's line speed now
  TimeoutAdvice advice;
};

// Gives one entry per meter in the order of site.meters and takes checks[i] to be the same meter.
// A meter with no measured reply still gets an entry, since check_site goes by index.
std::vector<StoredTimeout> stored_timeouts(const std::string& history_path, const Site& site,
                                           const std::vector<DeviceCheck>& checks) {
  HistoryStore store = HistoryStore::open_for_reading(history_path);
  std::vector<StoredTimeout> found;
  for (std::size_t i = 0; i < site.meters.size(); ++i) {
    StoredTimeout timeout;
    // Characters times seconds per character, times 1000 for milliseconds: at 0.001 s per
    // character each one adds 1 ms. The speed is that of the settings just checked, not of the
    // stored run.
    timeout.request_wire_ms = kReadRequestCharacters * 1000.0 * character_seconds(checks[i].line);
    // Each row with a measured response replaces the one before, so the last such row returned is
    // kept; rows without one are passed over and do not clear it.
    for (LedgerRow& ledger : store.read_ledgers({}, site.meters[i].name))
      if (ledger.response_max_ms) timeout.ledger = std::move(ledger);
    if (timeout.ledger)
      timeout.advice = advise_timeout(timeout.request_wire_ms, *timeout.ledger->response_max_ms,
                                      checks[i].response_timeout_ms);
    found.push_back(std::move(timeout));
  }
  return found;
}

std::string timeout_text(const StoredTimeout& stored, long configured_ms,
                         const std::string& history_path) {
  std::string text = "response time-out: " + std::to_string(configured_ms) + " ms";
  if (!stored.ledger) return text + "; no measured reply of this meter in " + history_path + "\n";
  char measured[160];
  std::snprintf(measured, sizeof measured,
                "; the longest response of run %lld was %.1f ms, the request takes %.1f ms on "
                "the wire: suggested %d ms",
                static_cast<long long>(stored.ledger->run_id), *stored.ledger->response_max_ms,
                stored.request_wire_ms, stored.advice.suggested_ms);
  text += measured;
  if (stored.advice.verdict != TimeoutAdvice::Verdict::fits)
    text += std::string(", ") + verdict_word(stored.advice.verdict);
  return text + "\n";
}

// `checks`, `lines` and, if filled, `timeouts` run parallel to site.meters, and the later loops
// join them by index. A meter that cannot be checked at all throws out of the first loop, before
// any output.
int check_site(const CheckOptions& options, PluginOutput& plugin_output) {
  const Site site = read_site_file(options.site_path);
  std::vector<DeviceCheck> checks;
  std::vector<MeterLine> lines;
  for (const SiteMeter& meter : site.meters) {
    DeviceOptions device;
    device.settings_path = meter.settings_path;
    device.plugin_path = options.device.plugin_path;
    device.data_id = meter.data_id;
    device.host_tables_path = meter.host_tables_path;
    device.workdir = meter.workdir;
    checks.push_back(check_device(device, options.json));
    checks.back().line.name = meter.name;
    lines.push_back(checks.back().line);
  }
  // Refused before anything is printed.
  check_site_lines(site, lines);
  std::vector<StoredTimeout> timeouts;
  // Stays empty without --history, and both reports use that emptiness to leave out the time-out
  // advice.
  if (!options.history_path.empty()) timeouts = stored_timeouts(options.history_path, site, checks);
  plugin_output.settle();

  const MeterLine& line = lines.front();
  const CycleFloor floor = cycle_floor(site.meters.size(), line, site.turnaround_ms);
  // run's own default when the site names no interval.
  const double interval = site.interval_seconds.value_or(1.0);
  // An interval of 0 asks for cycles back to back, so there is no start time to miss. A floor of
  // 1.2 s against an interval of 1.0 s is a finding; a floor equal to the interval is not.
  const bool too_short = interval > 0 && floor.seconds() > interval;
  // The site's own finding counts too, so --strict can fail a site whose meters have none.
  bool has_findings = too_short;
  for (const DeviceCheck& c : checks) has_findings = has_findings || c.has_findings;

  const std::string framing = std::to_string(line.baud) + " baud, parity " +
                              serial_port::parity_word(line.parity) + ", " +
                              std::to_string(line.stop_bits) + " stop bit(s)";
  if (!options.json) {
    std::string text = "site: " + options.site_path + ", " + std::to_string(site.meters.size()) +
                       " meter(s) on one line at " + framing + "\n";
    for (std::size_t i = 0; i < checks.size(); ++i) {
      text += "\nmeter " + tool_input::quoted(site.meters[i].name) + ", slave " +
              std::to_string(lines[i].slave) + ", data id " +
              std::to_string(site.meters[i].data_id) + ":\n" + checks[i].text;
      if (!timeouts.empty())
        text += timeout_text(timeouts[i], checks[i].response_timeout_ms, options.history_path);
    }
    text += "\nwire floor of one cycle: " + std::to_string(floor.transactions) + " transactions, " +
            std::to_string(floor.characters) + " characters and " + std::to_string(floor.frames) +
            " frame silences: " + seconds_text(floor.wire_seconds) + "\nwith " +
            std::to_string(site.turnaround_ms) +
            " ms turnaround per transaction: " + seconds_text(floor.seconds()) + "\ninterval: " +
            (interval > 0 ? seconds_text(interval) : std::string("0 (cycles back to back)")) +
            (site.interval_seconds ? "" : " (run's default)") + "\n";
    if (too_short)
      text += "findings:\n  " + tool_input::one_line(options.site_path) +
              ": interval: shorter than one cycle takes on the wire (" +
              seconds_text(floor.seconds()) + "): cycles will start late\n";
    write_all(plugin_output.owned_stdout(), valid_utf8(text));
  } else {
    Json::Value out(Json::objectValue);
    out["site"] = options.site_path;
    Json::Value meters(Json::arrayValue);
    Json::CharReaderBuilder reader;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      Json::Value device;
      std::string errors;
      std::istringstream in(checks[i].text);
      // check_device ran with json set, so the text is its JSON object; it is parsed back so that
      // the name and the advice can be added to it.
      Json::parseFromStream(reader, in, &device, &errors);
      device["name"] = site.meters[i].name;
      // A reader of the JSON can tell three cases apart: no timeout_advice key when no history was
      // given, null when the history has no measured reply of this meter, an object otherwise.
      if (!timeouts.empty() && timeouts[i].ledger) {
        const StoredTimeout& stored = timeouts[i];
        Json::Value advice(Json::objectValue);
        advice["run"] = static_cast<Json::Int64>(stored.ledger->run_id);
        advice["response_max_ms"] = *stored.ledger->response_max_ms;
        advice["request_wire_ms"] = stored.request_wire_ms;
        advice["response_timeout_ms"] = static_cast<Json::Int64>(checks[i].response_timeout_ms);
        advice["suggested_ms"] = stored.advice.suggested_ms;
        advice["timeout"] = verdict_word(stored.advice.verdict);
        device["timeout_advice"] = advice;
      } else if (!timeouts.empty()) {
        device["timeout_advice"] = Json::Value();
      }
      meters.append(device);
    }
    out["meters"] = meters;
    Json::Value wire(Json::objectValue);
    wire["transactions"] = floor.transactions;
    wire["characters"] = static_cast<Json::Int64>(floor.characters);
    wire["frame_silences"] = floor.frames;
    wire["wire_seconds"] = floor.wire_seconds;
    wire["turnaround_ms"] = site.turnaround_ms;
    wire["cycle_seconds"] = floor.seconds();
    wire["interval_seconds"] = interval;
    wire["interval_too_short"] = too_short;
    out["wire_floor"] = wire;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    // Fifteen significant digits print 0.1 as 0.1; seventeen would print 0.10000000000000001.
    builder["precision"] = 15;
    write_all(plugin_output.owned_stdout(),
              Json::writeString(builder, with_valid_utf8(out)) + "\n");
  }
  // The report is out by now. Only the first failed meter is named, and the throw comes before the
  // findings are weighed, so a failure wins over the --strict exit code.
  for (const DeviceCheck& c : checks)
    if (c.failure) throw InputError(*c.failure);
  return options.strict && has_findings ? kExitLintFindings : kExitOk;
}

}  // namespace

int check_command(CheckOptions options) {
  // Standard output carries the report only; the plug-in's lines go where
  // --plugin-output says, never there.
  PluginOutput plugin_output(options.plugin_output, true);
  if (!options.site_path.empty()) return check_site(options, plugin_output);
  if (options.device.settings_path.empty())
    throw InputError("check: --settings or --site is required");
  const DeviceCheck check = check_device(options.device, options.json);
  plugin_output.settle();
  write_all(plugin_output.owned_stdout(), options.json ? check.text : valid_utf8(check.text));
  if (check.failure) throw InputError(*check.failure);
  return options.strict && check.has_findings ? kExitLintFindings : kExitOk;
}

}  // namespace bench_host
