/*
 * Reads the host's tables for a device from JSON and hands them over. Parsing checks each value
 * and fills a local object, so an error throws before a device has been touched, with the file and
 * the key in its message. Applying is a separate step, which DeviceSession takes before it
 * initialises the device.
 */
#include "host_tables.h"

#include <cfloat>
#include <climits>
#include <cmath>

#include "quoted_text.h"
#include "session/json_file.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

[[noreturn]] void bad(const std::string& path, const std::string& key, const std::string& what) {
  throw InputError(path + ": " + key + ": " + what);
}

// A missing member and an explicit null both come back as a null value, whose list of names is
// empty, so the loops over it do nothing. The reference points into `document` and must not
// outlive it.
const Json::Value& object_member(const Json::Value& document, const char* name,
                                 const std::string& path) {
  const Json::Value& member = document[name];
  if (!member.isNull() && !member.isObject()) bad(path, name, "must be an object");
  return member;
}

float float_value(const Json::Value& value, const std::string& path, const std::string& key) {
  // Booleans are turned away explicitly, so that true is not read as 1.
  if (!value.isNumeric() || value.isBool()) bad(path, key, "must be a number");
  const double number = value.asDouble();
  // Checked as a double before narrowing, because converting a value beyond the float range is
  // undefined; 1e39 is refused, FLT_MAX itself passes.
  if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX))
    bad(path, key, "is outside the range of a 32-bit float");
  return static_cast<float>(number);
}

float non_negative(const Json::Value& value, const std::string& path, const std::string& key) {
  const float number = float_value(value, path, key);
  if (number < 0.0f) bad(path, key, "must not be negative");
  return number;
}

}  // namespace

HostTables parse_host_tables(const Json::Value& document, const std::string& path) {
  if (!document.isObject()) throw InputError(path + ": the document must be a JSON object");
  // Runs before the tables are read, so a misspelt table name is an error and not a table silently
  // left empty.
  for (const std::string& name : document.getMemberNames()) {
    if (name != "alarm_levels" && name != "alarm_values" && name != "ao_report_settings")
      bad(path, tool_input::quoted(name),
          "unknown key (expected alarm_levels, alarm_values, ao_report_settings)");
  }

  HostTables tables;
  const Json::Value& levels = object_member(document, "alarm_levels", path);
  for (const std::string& id : levels.getMemberNames()) {
    const Json::Value& level = levels[id];
    const std::string key = "alarm_levels." + tool_input::quoted(id);
    if (!level.isIntegral() || level.isBool()) bad(path, key, "must be a whole number");
    // 2.5 fails the check above, whereas 3000000000 is whole but does not fit an int and gets its
    // own message.
    if (!level.isInt()) bad(path, key, "is outside the range of a 32-bit level");
    tables.alarm_levels[id] = level.asInt();
  }

  const Json::Value& values = object_member(document, "alarm_values", path);
  for (const std::string& id : values.getMemberNames())
    tables.alarm_values[id] =
        float_value(values[id], path, "alarm_values." + tool_input::quoted(id));

  const Json::Value& reports = object_member(document, "ao_report_settings", path);
  for (const std::string& id : reports.getMemberNames()) {
    const std::string key = "ao_report_settings." + tool_input::quoted(id);
    const Json::Value& entry = reports[id];
    if (!entry.isObject()) bad(path, key, "must be an object");
    ORNVDevice::BAOSetting setting;
    // Values for criteria the entry leaves out; their enabled flags stay as BAOSetting itself sets
    // them. With {"abs_delta": 0.5} only that criterion is switched on here, and the other two
    // keep 0.
    setting.abs_delta = 0.0f;
    setting.percent_delta = 0.0f;
    setting.period_minutes = 0.0f;
    setting.last_report_time = 0;
    setting.last_value = 0.0f;
    for (const std::string& criterion : entry.getMemberNames()) {
      const std::string criterion_key = key + "." + tool_input::quoted(criterion);
      const Json::Value& value = entry[criterion];
      if (criterion == "abs_delta") {
        setting.abs_enabled = true;
        setting.abs_delta = non_negative(value, path, criterion_key);
      } else if (criterion == "percent_delta") {
        setting.percent_enabled = true;
        setting.percent_delta = non_negative(value, path, criterion_key);
      } else if (criterion == "period_minutes") {
        setting.period_enabled = true;
        setting.period_minutes = non_negative(value, path, criterion_key);
      } else {
        bad(path, criterion_key, "unknown key (expected abs_delta, percent_delta, period_minutes)");
      }
    }
    // An empty entry is stored too, with no criterion switched on by this function.
    tables.ao_report_settings[id] = setting;
  }
  return tables;
}

HostTables load_host_tables(const std::string& path) {
  return parse_host_tables(read_json_object_file(path), path);
}

// Each table is replaced whole, not merged: an id the device held before is gone unless `tables`
// has it, and an empty table clears the device's.
void apply_host_tables(const HostTables& tables, ORNVDevice& device) {
  device.alarm_levels = tables.alarm_levels;
  device.alarm_values = tables.alarm_values;
  device.ao_report_settings = tables.ao_report_settings;
}

}  // namespace bench_host
