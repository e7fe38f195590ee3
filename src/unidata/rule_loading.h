// Loading threshold rules: the search for the rule file, the sections of the
// file that each carrier mode takes, and the rules of "thresholdSetting".
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <json/json.h>
#include <boost/property_tree/ptree.hpp>

#include "unidata/rule_tables.h"

namespace unidata {

// The rule-file candidates in the order they are tried: the data identifier
// before the device type, YAML before INI, "./ini/" before its carrier folder
// ("telecom" in mode 2, "mobile" in mode 3, "unicom" otherwise).
std::vector<std::string> rule_file_candidates(const std::string& id_text,
                                              const std::string& device_type, int mode);

// The first candidate that exists, or "" when none does. Writes a
// "test ini/yaml:" line before each test, the " b ini not found" line when
// nothing was found and the "parse ini/yaml filename:" line to standard output.
std::string find_rule_file(const std::string& id_text, const std::string& device_type, int mode);

// Takes the sections of the rule file that the carrier mode calls for: "AI"
// and "ALARM" (the text before the first comma) in mode 1, "ALARM" whole in
// mode 3, nothing otherwise. A required section that is missing throws the
// property tree's bad-path error.
void load_rule_sections(const boost::property_tree::ptree& tree, int mode, RuleTables& out);

// The host's tables that the mode-3 listing line reads (a missing name is
// entered with 0).
struct HostThresholds {
  std::map<std::string, int>& alarm_levels;
  std::map<std::string, float>& alarm_values;
};

// Mode 3: the members of "thresholdSetting" into signal_names and
// signal_descriptors, with the "here" and "mobile:" lines on `log`.
void load_mode3_thresholds(const Json::Value& settings, const std::string& id_text,
                           HostThresholds host, RuleTables& out, std::ostream& log);

// Mode 5: the limit groups of "thresholdSetting" into the four limit tables.
void load_mode5_thresholds(const Json::Value& settings, RuleTables& out);

}  // namespace unidata
