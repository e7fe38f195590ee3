#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <json/writer.h>

#include "check/settings_lint.h"
#include "commands/commands.h"
#include "host/spmodbus.h"
#include "quoted_text.h"
#include "session/loaded_settings.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

Json::Value string_map(const std::map<std::string, std::string>& table) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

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

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw RuntimeFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

std::string padded(const std::string& text, std::size_t width) {
  // Columns are counted in characters, not bytes: captions may be Chinese.
  std::size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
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

int check_command(CheckOptions options) {
  // Standard output carries the report only; the plug-in's lines go where
  // --plugin-output says, never there.
  PluginOutput plugin_output(options.plugin_output, true);
  auto controller = std::make_shared<ORNController>();
  DeviceSession session(options.device, controller, true);
  ORNSPDevice& device = session.device();
  if (device.DeviceType() != "pmx4410tq")
    throw InputError(session.plugin_path() +
                     ": check reads the tables of a pmx4410tq device, "
                     "this plug-in made a \"" +
                     device.DeviceType() + "\"");
  const std::optional<LoadedSettings> loaded = loaded_settings_of(session);
  if (!loaded) throw InputError(session.plugin_path() + ": not a pmx4410tq device");
  const LoadedSettings& meter = *loaded;
  const auto* master = dynamic_cast<const SPModbus*>(&device);
  if (master == nullptr)
    throw InputError(session.plugin_path() + ": the plug-in's device is not a Modbus master");

  const LintInput lint = lint_input_of(session, options.device, &meter);
  const std::vector<Finding> findings = lint_settings(lint);

  if (!options.json) {
    std::string text =
        "settings: " + lint.settings_path + ", carrier mode " + std::to_string(meter.b_mode) +
        ", rule file: " + (lint.rule_file.empty() ? std::string("none") : lint.rule_file) + "\n";
    if (!session.init_failure()) text += alarm_table(armed_alarms(meter, session.host_tables()));
    text += findings.empty() ? "no findings\n" : "findings:\n";
    // A key or name from the files may hold a line break; each finding stays
    // one line.
    for (const Finding& f : findings)
      text += "  " + tool_input::one_line(f.where) + ": " + tool_input::one_line(f.text) + "\n";
    write_all(plugin_output.owned_stdout(), valid_utf8(text));
    if (session.init_failure())
      throw InputError(options.device.settings_path +
                       ": the device's settings step failed: " + *session.init_failure());
    session.require_init_success();
    return options.strict && !findings.empty() ? kExitLintFindings : kExitOk;
  }
  if (session.init_failure())
    throw InputError(options.device.settings_path +
                     ": the device's settings step failed: " + *session.init_failure());

  Json::Value out(Json::objectValue);
  out["settings"] = options.device.settings_path;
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
  modbus["parity"] = parity_word(device.parity);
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
  write_all(plugin_output.owned_stdout(), Json::writeString(builder, with_valid_utf8(out)) + "\n");

  session.require_init_success();
  return options.strict && !findings.empty() ? kExitLintFindings : kExitOk;
}

}  // namespace bench_host
