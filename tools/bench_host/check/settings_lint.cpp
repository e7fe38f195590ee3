/*
 * Checks a device's settings, rule file and host tables against each other, and separately lists
 * the alarms that the loaded settings arm. lint_input_of gathers what a device session knows into
 * a LintInput; lint_settings hands that to a Linter, whose run picks the checks by carrier mode
 * and collects findings as text with a file position. The checks share the findings list and one
 * flag that says whether a failed settings step has already been explained. armed_alarms does not
 * use the Linter: it reads the loaded tables directly, and repeats some of the lint's conditions,
 * so the two have to change together.
 */
#include "settings_lint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "cli_support.h"
#include "input_file.h"
#include "shared/alarm_catalog.h"

namespace bench_host {

namespace {

using Names = std::vector<std::string>;

// These lists decide which keys count as known and also supply the candidates for the spelling
// hints. kAppKeys is walked a second time to check that the values are numbers.
const Names kTopKeys = {"appSetting", "modbusSetting", "thresholdSetting"};
const Names kAppKeys = {"b_mode", "ct", "has_a", "has_b", "has_c"};
const Names kModbusKeys = {"slave_address", "baud_rate",           "parity",
                           "stop_bits",     "response_timeout_ms", "quiet_period_ms"};
const Names kMobileMemberKeys = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};
// Compared exactly, so case and inner blanks matter: the value "id, upper" yields the word "
// upper", which does not match.
const Names kComparisonWords = {"upper", "lower", "equal", "notequal"};
const Names kSections = {"AI", "ALARM"};

// The three keys of one limit, which only work together. `upper` tells which side counts as past
// the limit, and so on which side the recovery value has to lie.
struct LimitGroup {
  const char* limit;
  const char* recovery;
  const char* level;
  bool upper;
};
// The spellings are looked up literally in the settings. A change here alters both which keys are
// accepted and which values check_limit_group reads.
const LimitGroup kLimitGroups[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", true},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", true},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", false},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", false},
};

// Built from kLimitGroups so that a group added there is also accepted as known keys: two fixed
// names plus three for each of the four groups give 14.
Names limit_member_keys() {
  Names keys = {"ID", "SignalName"};
  for (const LimitGroup& group : kLimitGroups)
    keys.insert(keys.end(), {group.limit, group.recovery, group.level});
  return keys;
}

struct RuleEntry {
  std::string key;
  std::string value;
  int line = 0;
};

// `line` is where the section's header or key stands, counted from 1.
struct RuleSection {
  int line = 0;
  std::vector<RuleEntry> entries;
};

// The sections of a rule file with the line of each entry; text the reader
// cannot parse gives nothing (the device's own error says why). Throws
// tool_input::FileRefused for a file that is not a regular file, is too large
// or cannot be read.
std::map<std::string, RuleSection> read_sections(const std::string& path) {
  std::map<std::string, RuleSection> sections;
  const std::string content = tool_input::read_regular_file(path);
  // Only a name ending in exactly ".yaml" is read as YAML; anything else goes through the ini
  // reader below.
  const bool yaml = path.size() >= 5 && path.compare(path.size() - 5, 5, ".yaml") == 0;
  if (yaml) {
    try {
      const YAML::Node root = YAML::Load(content);
      if (!root.IsMap()) return sections;
      for (const auto& section : root) {
        RuleSection& out = sections[section.first.Scalar()];
        // yaml-cpp counts lines from 0, the findings from 1.
        out.line = section.first.Mark().line + 1;
        // The section is already in the map here, so one without a mapping under it is later
        // reported as empty, not as missing.
        if (!section.second.IsMap()) continue;
        for (const auto& entry : section.second)
          out.entries.push_back({entry.first.Scalar(),
                                 entry.second.IsScalar() ? entry.second.Scalar() : std::string(),
                                 entry.first.Mark().line + 1});
      }
    } catch (const YAML::Exception&) {
    }
    return sections;
  }
  std::istringstream in(content);
  RuleSection* current = nullptr;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // The carriage return is in the set so that files with Windows line ends give the same text as
    // others.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    const auto last = line.find_last_not_of(" \t\r");
    const std::string text = line.substr(first, last - first + 1);
    if (text.front() == '[' && text.back() == ']') {
      // Pointers to std::map elements stay valid while other sections are inserted, so `current`
      // can be kept across lines. A repeated header continues the same section and moves its line
      // to the later one.
      current = &sections[text.substr(1, text.size() - 2)];
      current->line = number;
      continue;
    }
    // Split at the first '=', so further ones stay in the value. Lines without one, or ahead of
    // the first header, are dropped.
    const auto equals = text.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    auto trim = [](std::string t) {
      const auto a = t.find_first_not_of(" \t");
      if (a == std::string::npos) return std::string();
      return t.substr(a, t.find_last_not_of(" \t") - a + 1);
    };
    current->entries.push_back(
        {trim(text.substr(0, equals)), trim(text.substr(equals + 1)), number});
  }
  return sections;
}

// Runs the checks over one input and collects their findings. It is meant for a single run:
// findings_ is never cleared, so a second call would list them again.
class Linter {
 public:
  explicit Linter(const LintInput& input) : in_(input) {}

  std::vector<Finding> run() {
    // When the device did not say what it loaded, the checks go on as for mode 1, which includes
    // its rule file checks.
    const int mode = in_.loaded != nullptr ? in_.loaded->b_mode : 1;
    check_keys(mode);
    check_rule_file(mode);
    if (mode == 5) check_limits();
    if (mode == 2) check_mode2_levels();
    if (in_.loaded != nullptr) check_wiring();
    // This has to follow check_rule_file, which sets the flag when a missing or empty section
    // already accounts for the failure. Otherwise the device's own message is passed on.
    if (in_.init_failure && !init_failure_explained_)
      add(in_.settings_path, "the device's settings step failed: " + *in_.init_failure);
    return findings_;
  }

 private:
  void add(const std::string& where, const std::string& text) {
    findings_.push_back({where, text});
  }

  // "file:line" for a JSON value of the settings.
  std::string at(const Json::Value& value) const {
    const std::ptrdiff_t offset = value.getOffsetStart();
    if (offset <= 0 || static_cast<std::size_t>(offset) > in_.settings_text.size())
      return in_.settings_path;
    const auto line =
        1 + std::count(in_.settings_text.begin(), in_.settings_text.begin() + offset, '\n');
    return in_.settings_path + ":" + std::to_string(line);
  }

  std::string rule_at(int line) const {
    return rule_path_shown() + (line > 0 ? ":" + std::to_string(line) : std::string());
  }
  // Also the path that check_rule_file opens, so a finding names the file that was really read.
  std::string rule_path_shown() const {
    return in_.workdir.empty() ? in_.rule_file : in_.workdir + "/" + in_.rule_file;
  }

  // Reports the keys of `object` that are not in `known`. `elsewhere` pairs a place with its keys,
  // to catch a key put in the wrong section: baud_rate under appSetting is told that it belongs
  // under modbusSetting. Anything but an object, including an absent section, gives no finding.
  void unknown_keys(const Json::Value& object, const std::string& prefix, const Names& known,
                    const std::vector<std::pair<std::string, const Names*>>& elsewhere = {}) {
    if (!object.isObject()) return;
    for (const std::string& key : object.getMemberNames()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      std::string text =
          prefix + key + ": unknown key, not read" + cli_support::did_you_mean(key, known);
      for (const auto& [place, names] : elsewhere)
        if (std::find(names->begin(), names->end(), key) != names->end())
          text += "; it belongs under " + place;
      add(at(object[key]), text);
    }
  }

  void check_keys(int mode) {
    const Json::Value& s = in_.settings;
    unknown_keys(s, "", kTopKeys, {{"appSetting", &kAppKeys}, {"modbusSetting", &kModbusKeys}});
    unknown_keys(s["appSetting"], "appSetting.", kAppKeys, {{"modbusSetting", &kModbusKeys}});
    if (s["appSetting"].isObject()) {
      // The device reads these as a C library atoi of their text.
      for (const std::string& key : kAppKeys) {
        const Json::Value& value = s["appSetting"][key];
        if (value.isNull() || value.isIntegral()) continue;
        // asString cannot convert an object or array, so these become empty text, which has no
        // digit and is reported.
        const std::string text = value.isBool() || value.isString() || value.isDouble()
                                     ? value.asString()
                                     : std::string();
        const auto first = text.find_first_not_of(" \t");
        // Follows atoi: blanks, an optional sign, then at least one digit. "-3" and "5x" pass
        // because atoi gets a number from them, while "on" or a JSON true is reported.
        const bool digits =
            first != std::string::npos &&
            (std::isdigit(static_cast<unsigned char>(text[first])) ||
             ((text[first] == '-' || text[first] == '+') && first + 1 < text.size() &&
              std::isdigit(static_cast<unsigned char>(text[first + 1]))));
        if (!digits)
          add(at(value), "appSetting." + key + ": " +
                             (value.isString() ? "\"" + text + "\"" : text) +
                             " reads as 0; the device reads a whole number");
      }
    }
    unknown_keys(s["modbusSetting"], "modbusSetting.", kModbusKeys, {{"appSetting", &kAppKeys}});
    const Json::Value& threshold = s["thresholdSetting"];
    if (!threshold.isObject()) return;
    if (mode != 3 && mode != 5) {
      add(at(threshold), "thresholdSetting: not read in carrier mode " + std::to_string(mode) +
                             " (only modes 3 and 5 read it)");
      return;
    }
    // The two modes expect different members under thresholdSetting: mode 3 describes alarms
    // there, mode 5 holds limits.
    const Names member_keys = mode == 3 ? kMobileMemberKeys : limit_member_keys();
    for (const std::string& name : threshold.getMemberNames())
      unknown_keys(threshold[name], "thresholdSetting." + name + ".", member_keys);
  }

  // Only modes 1 and 3 load rules, so a missing rule file matters only to them. In other modes a
  // file that was found is still read, but just for section names that are not known.
  void check_rule_file(int mode) {
    const bool loads = mode == 1 || mode == 3;
    if (in_.rule_file.empty()) {
      if (loads)
        add(at(in_.settings["appSetting"]),
            "carrier mode " + std::to_string(mode) +
                " loads its rules from a rule file, and none was found under " +
                (in_.workdir.empty() ? std::string(".") : in_.workdir) +
                "/ini/ (pmx4410tq.ini or .yaml, by data identifier or device type, in ini/ or "
                "ini/" +
                (mode == 3 ? "mobile" : "unicom") + "/)");
      return;
    }
    // A FileRefused from read_sections is not caught here and leaves lint_settings as well.
    const std::map<std::string, RuleSection> sections = read_sections(rule_path_shown());
    for (const auto& [name, section] : sections)
      if (std::find(kSections.begin(), kSections.end(), name) == kSections.end())
        add(rule_at(section.line),
            "section [" + name + "] is not read" + cli_support::did_you_mean(name, kSections));
    if (!loads) return;
    // Mode 3 has no use for AI rules, so only ALARM is required of it.
    const Names required = mode == 1 ? Names{"AI", "ALARM"} : Names{"ALARM"};
    for (const std::string& name : required) {
      const auto found = sections.find(name);
      if (found == sections.end()) {
        add(rule_at(0), "section [" + name + "] is missing; carrier mode " + std::to_string(mode) +
                            " needs it");
        init_failure_explained_ = true;
      } else if (found->second.entries.empty()) {
        add(rule_at(found->second.line),
            "section [" + name + "] is empty; carrier mode " + std::to_string(mode) + " needs it");
        init_failure_explained_ = true;
      }
    }
    if (mode == 1) check_ai(sections);
    if (mode == 3) check_alarm_rules(sections);
  }

  // Mode 1 reports each analog rule under its identifier with the 4th and 9th
  // characters rewritten: identifiers that differ only there share one.
  void check_ai(const std::map<std::string, RuleSection>& sections) {
    const auto ai = sections.find("AI");
    if (ai == sections.end()) return;
    std::map<std::string, std::vector<const RuleEntry*>> by_check_id;
    for (const RuleEntry& entry : ai->second.entries) {
      // The identifier is the part before the first comma, or the whole value if there is none.
      const std::string id = entry.value.substr(0, entry.value.find(','));
      // The rewriting below touches index 8, so a shorter identifier must not get that far.
      if (id.size() < 9) {
        add(rule_at(entry.line), "AI " + entry.key + ": identifier \"" + id +
                                     "\" is shorter than 9 characters; the rule is not judged");
        continue;
      }
      // For example, 121230010 and 121430012 both become 121630011 and so land in one group.
      // armed_alarms rewrites identifiers in the same way.
      std::string check = id;
      check[3] = '6';
      check[8] = '1';
      by_check_id[check].push_back(&entry);
    }
    for (const auto& [check, entries] : by_check_id) {
      if (entries.size() < 2) continue;
      std::string names;
      for (const RuleEntry* e : entries)
        names += (names.empty() ? "" : ", ") + e->key + " (line " + std::to_string(e->line) + ")";
      // Entries were added in file order, so the finding points at the last of the clashing rules
      // while its text names them all.
      add(rule_at(entries.back()->line),
          "AI rules " + names + " all report under the host identifier " + check);
    }
  }

  // Takes each value as "identifier,comparison" and follows the identifier into the host tables
  // and thresholdSetting. One rule can give several findings, since the comparison is checked
  // apart from the identifier.
  void check_alarm_rules(const std::map<std::string, RuleSection>& sections) {
    const auto alarm = sections.find("ALARM");
    if (alarm == sections.end()) return;
    for (const RuleEntry& entry : alarm->second.entries) {
      const auto comma = entry.value.find(',');
      const std::string id = entry.value.substr(0, comma);
      // Without a comma the whole value serves as both identifier and comparison, so the missing
      // comparison shows up in the finding below.
      const std::string word =
          comma == std::string::npos ? entry.value : entry.value.substr(comma + 1);
      if (std::find(kComparisonWords.begin(), kComparisonWords.end(), word) ==
          kComparisonWords.end())
        add(rule_at(entry.line), "ALARM " + entry.key + ": comparison \"" + word +
                                     "\" is not upper, lower, equal or notequal; the rule is "
                                     "never judged" +
                                     cli_support::did_you_mean(word, kComparisonWords));
      if (in_.host_tables == nullptr) continue;
      const auto level = in_.host_tables->alarm_levels.find(id);
      // An absent level and level 0 mean the same: the alarm is off. The threshold is looked up
      // only for an alarm that is on, as it would not matter otherwise.
      if (level == in_.host_tables->alarm_levels.end() || level->second == 0)
        add(rule_at(entry.line), "ALARM " + entry.key + ": the host tables give alarm " + id +
                                     " no level; the rule is off");
      else if (in_.host_tables->alarm_values.count(id) == 0)
        add(rule_at(entry.line), "ALARM " + entry.key + ": the host tables hold no threshold for " +
                                     id + "; it is compared with 0");
      if (!in_.settings["thresholdSetting"].isMember(id))
        add(rule_at(entry.line), "ALARM " + entry.key + ": thresholdSetting has no member " + id +
                                     ": the alarm has no name or descriptor");
    }
  }

  void check_mode2_levels() {
    for (const char* id : {"121230010010", "121230020010"}) {
      // The empty iterator merely fills the other branch. The null test comes first in the
      // condition below, so it is neither compared nor dereferenced.
      const auto found = in_.host_tables != nullptr ? in_.host_tables->alarm_levels.find(id)
                                                    : std::map<std::string, int>::const_iterator();
      if (in_.host_tables == nullptr || found == in_.host_tables->alarm_levels.end() ||
          found->second == 0)
        add(in_.settings_path, std::string("carrier mode 2: the host tables give alarm ") + id +
                                   " no level; it is never raised");
    }
  }

  // True only if strtod uses up the whole text: "12.5" passes, while "", "abc" and "12V" do not.
  // "nan" passes too, which is why check_limit_group tests for NaN separately.
  static bool numeric_text(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end != text.c_str() && end != nullptr && *end == '\0';
  }

  void check_limits() {
    const Json::Value& threshold = in_.settings["thresholdSetting"];
    if (!threshold.isObject()) return;
    for (const std::string& name : threshold.getMemberNames()) {
      const Json::Value& member = threshold[name];
      if (!member.isObject()) {
        add(at(member), "thresholdSetting." + name + ": not an object; skipped");
        continue;
      }
      const std::string prefix = "thresholdSetting." + name + ".";
      bool skipped = false;
      // Both keys are tested before the member is given up, so a member lacking both gets two
      // findings. Objects and arrays are ruled out ahead of asString, which cannot convert them.
      for (const char* key : {"ID", "SignalName"}) {
        if (member[key].isNull() ||
            (!member[key].isObject() && !member[key].isArray() && member[key].asString().empty())) {
          add(at(member), prefix + key + " is missing or empty; the member is skipped");
          skipped = true;
        }
      }
      if (skipped) continue;
      for (const LimitGroup& group : kLimitGroups) check_limit_group(member, prefix, group);
    }
  }

  // Empty text means "not given" to check_limit_group. A number 0 becomes "0" and therefore counts
  // as given.
  static std::string text_of(const Json::Value& value) {
    if (value.isNull() || value.isObject() || value.isArray()) return {};
    return value.asString();
  }

  void check_limit_group(const Json::Value& member, const std::string& prefix,
                         const LimitGroup& group) {
    const std::string limit = text_of(member[group.limit]);
    const std::string recovery = text_of(member[group.recovery]);
    const std::string level = text_of(member[group.level]);
    // Counts how many of the three texts are filled, 0 to 3. None means the group is not in use;
    // one or two make it incomplete.
    const int given = !limit.empty() + !recovery.empty() + !level.empty();
    if (given == 0) return;
    // Points at the first key of the group that is present, even if its value is empty, so that an
    // incomplete group still gets a line.
    const Json::Value& where = member.isMember(group.limit)      ? member[group.limit]
                               : member.isMember(group.recovery) ? member[group.recovery]
                                                                 : member[group.level];
    if (given < 3) {
      std::string missing;
      for (const auto& [key, text] :
           {std::pair<const char*, const std::string&>{group.limit, limit},
            {group.recovery, recovery},
            {group.level, level}})
        if (text.empty()) missing += (missing.empty() ? "" : ", ") + std::string(key);
      add(at(where), prefix + group.limit + ": the group is ignored without " + missing);
      return;
    }
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{group.limit, limit},
                                    {group.recovery, recovery}}) {
      if (!numeric_text(text))
        add(at(member[key]), prefix + key + ": \"" + text + "\" is not a number; it reads as 0");
      else if (std::isnan(std::strtod(text.c_str(), nullptr)))
        add(at(member[key]), prefix + key + ": NaN; no value ever reaches or leaves it");
    }
    // atoi gives 0 for "0" and for text such as "high", so both are reported here.
    if (std::atoi(level.c_str()) == 0)
      add(at(member[group.level]),
          prefix + group.level + ": level 0; the host takes the alarm as not configured");
    const double l = std::atof(limit.c_str()), r = std::atof(recovery.c_str());
    // NaN has been reported above, and no order between the two values can be judged with it.
    if (std::isnan(l) || std::isnan(r)) return;
    // Recovery has to lie on the normal side of the limit. With an upper limit of 250, a recovery
    // of 245 is fine, 255 is reported here and 250 falls to the equality case. For a lower limit
    // of 200 it is the other way round: 195 is reported, 205 is fine.
    if (group.upper ? r > l : r < l)
      add(at(member[group.recovery]),
          prefix + group.recovery + ": recovery " + recovery + " is " +
              (group.upper ? "above the upper" : "below the lower") + " limit " + limit +
              "; the alarm clears while the value is still past its limit");
    else if (r == l)
      add(at(member[group.recovery]),
          prefix + group.recovery + ": recovery equals the limit " + limit +
              "; a value at the limit raises and clears the alarm in turn");
  }

  // Looks for rules on phases that the loaded settings mark as not wired. It works on the loaded
  // tables and not on the settings text, and so needs in_.loaded to be set.
  void check_wiring() {
    const LoadedSettings& m = *in_.loaded;
    const std::pair<char, bool> phases[] = {{'a', m.has_a}, {'b', m.has_b}, {'c', m.has_c}};
    auto wired = [&](const std::string& signal) {
      // Only two-letter names such as "Ua" or "Ic" belong to a phase. Any other signal counts as
      // wired and gives no finding.
      if (signal.size() != 2 || (signal[0] != 'U' && signal[0] != 'I')) return true;
      for (const auto& [phase, flag] : phases)
        if (signal[1] == phase) return flag;
      return true;
    };
    // A set, so a signal used by several rules or limits is reported once.
    std::set<std::string> unwired;
    for (const auto& [name, rule] : m.ai_rules)
      if (!wired(name)) unwired.insert(name);
    for (const auto& [key, value] : m.alarm_rules) {
      // The signal is the key up to its first underscore, "Ua" in "Ua_1"; a key without one is
      // taken whole.
      const std::string name = key.substr(0, key.find('_'));
      if (!wired(name)) unwired.insert(name);
    }
    for (const auto* table : {&m.up_limits, &m.up2_limits, &m.low_limits, &m.low2_limits})
      for (const auto& [name, tuple] : *table)
        if (!wired(name)) unwired.insert(name);
    // Only names ending in a, b or c can get here, so the shift to upper case is sound: 'b' gives
    // 'B'.
    for (const std::string& name : unwired)
      add(at(in_.settings["appSetting"]),
          "rules on " + name + ", and phase " + static_cast<char>(name[1] - 'a' + 'A') +
              " is not wired (appSetting.has_" + name[1] + " is false)");
  }

  // Held by reference: the input must outlive the Linter, as it does in lint_settings, where the
  // Linter is a temporary.
  const LintInput& in_;
  std::vector<Finding> findings_;
  bool init_failure_explained_ = false;
};

std::string comparison_sign(const std::string& word) {
  if (word == "upper") return ">";
  if (word == "lower") return "<";
  if (word == "equal") return "==";
  if (word == "notequal") return "!=";
  return word;
}

std::string with_unit(float value, const std::string& signal) {
  const std::string unit = signal_unit(signal);
  return plain_number(value) + (unit.empty() ? "" : " " + unit);
}

}  // namespace

std::vector<Finding> lint_settings(const LintInput& input) {
  return Linter(input).run();
}

// Builds the list by carrier mode; a mode without a case of its own gives an empty one.
std::vector<ArmedAlarm> armed_alarms(const LoadedSettings& meter, const HostTables& host) {
  std::vector<ArmedAlarm> armed;
  // An identifier that is not in the host table gets level 0, which modes 2 and 3 treat as
  // switched off.
  const auto level_of = [&](const std::string& id) {
    const auto found = host.alarm_levels.find(id);
    return found == host.alarm_levels.end() ? 0 : found->second;
  };
  switch (meter.b_mode) {
    case 1:
      // Listed in mode 1 whatever the rules say. The AI rules after it are judged by the host, so
      // they carry no limit or level of their own here.
      armed.push_back({"321415001", "Ua Ub Uc", "a wired phase < 120 V", "all >= 120 V", "1"});
      for (const auto& [name, rule] : meter.ai_rules) {
        // The same length rule and rewriting as in Linter::check_ai; if they differed, the list
        // would name other identifiers than the findings.
        if (rule.first.size() < 9) continue;
        std::string check = rule.first;
        check[3] = '6';
        check[8] = '1';
        armed.push_back({check, name, "host threshold check", "", "host"});
      }
      break;
    case 2:
      for (const char* id : {"121230010010", "121230020010"})
        if (level_of(id) != 0)
          armed.push_back({id, "Ua Ub Uc", "a wired phase < 120 V", "all >= 120 V",
                           std::to_string(level_of(id))});
      break;
    case 3:
      for (const auto& [key, value] : meter.alarm_rules) {
        const auto comma = value.find(',');
        const std::string id = value.substr(0, comma);
        const std::string word = comma == std::string::npos ? value : value.substr(comma + 1);
        // Leaves out the rules that check_alarm_rules reports as off or never judged.
        if (level_of(id) == 0 || std::find(kComparisonWords.begin(), kComparisonWords.end(),
                                           word) == kComparisonWords.end())
          continue;
        const std::string signal = key.substr(0, key.find('_'));
        const auto threshold = host.alarm_values.find(id);
        armed.push_back(
            {id, signal,
             comparison_sign(word) + " " +
                 with_unit(threshold == host.alarm_values.end() ? 0.0f : threshold->second, signal),
             "otherwise", std::to_string(level_of(id))});
      }
      break;
    case 5: {
      // The flag picks the signs: an upper limit of 250 with recovery 245 reads ">= 250" and "<=
      // 245", and a lower one has both turned round. In the tuple, 0 is the identifier, 1 the
      // limit, 2 the recovery and 4 the level.
      const std::pair<const LimitTable*, bool> tables[] = {{&meter.up_limits, true},
                                                           {&meter.up2_limits, true},
                                                           {&meter.low_limits, false},
                                                           {&meter.low2_limits, false}};
      for (const auto& [table, upper] : tables)
        for (const auto& [signal, tuple] : *table)
          armed.push_back(
              {std::get<0>(tuple), signal,
               std::string(upper ? ">= " : "<= ") + with_unit(std::get<1>(tuple), signal),
               std::string(upper ? "<= " : ">= ") + with_unit(std::get<2>(tuple), signal),
               std::to_string(std::get<4>(tuple))});
      break;
    }
    default:
      break;
  }
  return armed;
}

// The result borrows the host tables and `loaded` by pointer, so the session and the loaded
// settings have to stay alive until the lint is done.
LintInput lint_input_of(DeviceSession& session, const DeviceOptions& options,
                        const LoadedSettings* loaded) {
  LintInput lint;
  lint.settings_path =
      options.settings_path == "-" ? std::string("standard input") : options.settings_path;
  lint.settings_text = session.settings_text();
  lint.settings = session.settings();
  lint.rule_file = session.rule_file().value_or("");
  lint.workdir = options.workdir;
  lint.host_tables = &session.host_tables();
  lint.loaded = loaded;
  lint.init_failure = session.init_failure();
  return lint;
}

}  // namespace bench_host
