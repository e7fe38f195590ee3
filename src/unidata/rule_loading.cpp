/*
 * Finds the rule file for a device and fills the rule tables, from the sections of a parsed file
 * and from the "thresholdSetting" object of the JSON settings. find_rule_file only names a file;
 * load_rule_sections expects its tree already parsed. The loaders add or overwrite entries and
 * clear nothing, so entries from an earlier load stay in a table that is used again.
 */
#include "unidata/rule_loading.h"

#include <unistd.h>

#include <iostream>

#include "unidata/number_text.h"

namespace {

// Stores one limit group of a mode-5 threshold member in `table` under the
// signal name. Nothing is stored when any of the three keys is missing, null
// or empty.
void ReadSignalThreshold(const Json::Value& member, const std::string& signal_name,
                         const std::string& id, const char* limit_key, const char* recovery_key,
                         const char* level_key, const char* suffix, unidata::LimitTable& table) {
  // On a const value, a missing key gives a null value and enters nothing in the settings. The
  // member must be an object, which the caller has checked.
  const Json::Value& limit = member[limit_key];
  const Json::Value& recovery = member[recovery_key];
  const Json::Value& level = member[level_key];
  if (limit.isNull() || recovery.isNull() || level.isNull()) return;
  // asString also takes numbers, so 80 and "80" load alike.
  const std::string limit_text = limit.asString();
  const std::string recovery_text = recovery.asString();
  const std::string level_text = level.asString();
  if (limit_text.empty() || recovery_text.empty() || level_text.empty()) return;
  // Storing replaces an entry of the same signal name and sets its alarm flag back to false. An id
  // of "0123" with suffix "001" gives the alarm identifier "0123001".
  table[signal_name] = unidata::LimitTuple(id + suffix, unidata::text_to_float(limit_text),
                                           unidata::text_to_float(recovery_text), false,
                                           unidata::text_to_int(level_text));
}

// Splits at the first comma only: "A,B,C" gives "A" and "B,C", while a text without a comma is
// returned as both halves.
std::pair<std::string, std::string> split_at_comma(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return {text, text};
  return {text.substr(0, comma), text.substr(comma + 1)};
}

}  // namespace

namespace unidata {

std::vector<std::string> rule_file_candidates(const std::string& id_text,
                                              const std::string& device_type, int mode) {
  // Modes other than 2 and 3 share the last folder. The order below is the priority: the common
  // folder before the carrier's, the identifier before the device type, YAML before INI. For id
  // 12, type X and mode 3, "./ini/12.yaml" comes first and "./ini/mobile/X.ini" last.
  const char* carrier = mode == 2 ? "telecom" : mode == 3 ? "mobile" : "unicom";
  const std::string folder = std::string("./ini/") + carrier + "/";
  return {
      "./ini/" + id_text + ".yaml",     "./ini/" + id_text + ".ini",
      "./ini/" + device_type + ".yaml", "./ini/" + device_type + ".ini",
      folder + id_text + ".yaml",       folder + id_text + ".ini",
      folder + device_type + ".yaml",   folder + device_type + ".ini",
  };
}

std::string find_rule_file(const std::string& id_text, const std::string& device_type, int mode) {
  std::string rule_file;
  for (const std::string& path : rule_file_candidates(id_text, device_type, mode)) {
    std::cout << "test ini/yaml:" << path << std::endl;
    // F_OK asks only whether the path exists, so a file that cannot be read still ends the search.
    // The paths are relative and depend on the working directory; when none exists, the result is
    // empty.
    if (::access(path.c_str(), F_OK) == 0) {
      rule_file = path;
      break;
    }
  }
  if (rule_file.empty()) {
    std::cout << "data_id:" << id_text << " model:" << device_type << " b ini not found"
              << std::endl;
  }
  std::cout << "parse ini/yaml filename:" << rule_file << std::endl;
  return rule_file;
}

void load_rule_sections(const boost::property_tree::ptree& tree, int mode, RuleTables& out) {
  // get_child throws when the section is absent. In mode 1 the AI rules are already stored by the
  // time ALARM is looked up, so a throw there leaves them in place. Modes other than 1 and 3 load
  // nothing.
  if (mode == 1) {
    for (const auto& entry : tree.get_child("AI"))
      out.ai_rules[entry.first] = split_at_comma(entry.second.data());
    for (const auto& entry : tree.get_child("ALARM"))
      out.alarm_rules[entry.first] = split_at_comma(entry.second.data()).first;
  } else if (mode == 3) {
    // The whole text is kept because evaluate_comparison_rules splits it at the comma itself.
    for (const auto& entry : tree.get_child("ALARM"))
      out.alarm_rules[entry.first] = entry.second.data();
  }
}

void load_mode3_thresholds(const Json::Value& settings, const std::string& id_text,
                           HostThresholds host, RuleTables& out, std::ostream& log) {
  log << "here 1" << std::endl;
  const Json::Value& thresholds = settings["thresholdSetting"];
  if (thresholds.isNull()) return;
  log << "here 2" << std::endl;
  if (!thresholds.isObject()) {
    log << "thresholdSetting of " << id_text << " is not a JSON object; nothing loaded"
        << std::endl;
    return;
  }
  for (const std::string& name : thresholds.getMemberNames()) {
    log << "here " << name << std::endl;
    const Json::Value& member = thresholds[name];
    if (!member.isObject()) continue;
    const Json::Value& signal_name = member["SignalName"];
    // Without a SignalName, a name stored earlier under this key stays, whereas the descriptor is
    // replaced each time.
    if (!signal_name.isNull()) out.signal_names[name] = signal_name.asString();
    std::string descriptor;
    // Each field ends with a semicolon even when it is missing, so positions stay fixed: "7", no
    // ID and 2 give "7;;2;". evaluate_comparison_rules puts the live value's text straight after
    // it.
    for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
      const Json::Value& value = member[field];
      if (!value.isNull()) {
        descriptor += value.asString();
      } else {
        log << id_text << " " << field << " is missing" << std::endl;
      }
      descriptor += ";";
    }
    log << "mobile:" << name << ":" << descriptor << " level:" << host.alarm_levels[name]
        << " value:" << host.alarm_values[name] << std::endl;
    out.signal_descriptors[name] = descriptor;
  }
}

void load_mode5_thresholds(const Json::Value& settings, RuleTables& out) {
  const Json::Value& thresholds = settings["thresholdSetting"];
  if (thresholds.isNull() || !thresholds.isObject()) return;
  for (const std::string& name : thresholds.getMemberNames()) {
    const Json::Value& member = thresholds[name];
    if (!member.isObject()) continue;
    const Json::Value& id = member["ID"];
    const Json::Value& signal = member["SignalName"];
    if (id.isNull() || signal.isNull()) continue;
    const std::string id_text = id.asString();
    const std::string signal_name = signal.asString();
    if (id_text.empty() || signal_name.empty()) continue;
    // The four groups load independently, so a member with only the Up keys enters up_limits
    // alone. The tables are keyed by SignalName, not by member name; of two members sharing one,
    // the later replaces the earlier in each group it gives completely.
    ReadSignalThreshold(member, signal_name, id_text, "UpValue", "UpReconverValue", "UpAlarmLevel",
                        "001", out.up_limits);
    ReadSignalThreshold(member, signal_name, id_text, "Up2Value", "Up2ReconverValue",
                        "Up2AlarmLevel", "002", out.up2_limits);
    ReadSignalThreshold(member, signal_name, id_text, "LowValue", "LowReconverValue",
                        "LowAlarmLevel", "003", out.low_limits);
    ReadSignalThreshold(member, signal_name, id_text, "Low2Value", "Low2ReconverValue",
                        "Low2AlarmLevel", "004", out.low2_limits);
  }
}

}  // namespace unidata
