/*
 * Builds readable alarm sentences from the rules a device has loaded. The AlarmCatalog constructor
 * picks the rule source by b_mode and indexes the rules by alarm identifier; describe looks up the
 * identifier and words the alarm from the rule, its caption and its state. Numbers go through
 * plain_number and get a unit from signal_unit. In other modes the catalog stays empty and
 * describe falls back on the caption.
 */
#include "alarm_text.h"

#include <cmath>
#include <cstdlib>

#include "shared/record_view.h"

namespace bench_host {

const char* signal_unit(const std::string& signal) {
  // Only two-letter names match, and case counts: "Ua" gives V and "Ic" gives A, while "Uab" and
  // "ua" have no unit.
  if (signal.size() == 2 && (signal[1] == 'a' || signal[1] == 'b' || signal[1] == 'c')) {
    if (signal[0] == 'U') return "V";
    if (signal[0] == 'I') return "A";
  }
  return "";
}

std::string plain_number(float value) {
  return decimal_text(shortest_double(value));
}

namespace {

std::string with_unit(float value, const std::string& signal) {
  const std::string unit = signal_unit(signal);
  return plain_number(value) + (unit.empty() ? "" : " " + unit);
}

void add_limits(std::map<std::string, AlarmRule>& rules, const LimitTable& table,
                const char* condition) {
  for (const auto& [signal, tuple] : table) {
    AlarmRule rule;
    rule.signal = signal;
    rule.condition = condition;
    rule.limit = std::get<1>(tuple);
    rule.recovery = std::get<2>(tuple);
    rule.has_recovery = true;
    // An identifier that occurs twice keeps the rule added last, so the order in which the
    // constructor adds the tables decides.
    rules[std::get<0>(tuple)] = rule;
  }
}

// Returns null for an unknown word, and describe then prints the rule's condition as it stands.
const char* comparison_text(const std::string& word) {
  if (word == "upper") return "above";
  if (word == "lower") return "below";
  if (word == "equal") return "equal to";
  if (word == "notequal") return "not equal to";
  return nullptr;
}

}  // namespace

AlarmCatalog::AlarmCatalog(const LoadedSettings& meter,
                           const std::map<std::string, float>& alarm_values) {
  if (meter.b_mode == 5) {
    add_limits(rules_, meter.up_limits, "upper limit");
    add_limits(rules_, meter.up2_limits, "second upper limit");
    add_limits(rules_, meter.low_limits, "lower limit");
    add_limits(rules_, meter.low2_limits, "second lower limit");
  } else if (meter.b_mode == 3) {
    for (const auto& [key, value] : meter.alarm_rules) {
      // The value is split at its first comma and the key at its first underscore. Key "Ua_1" with
      // value "17,upper" gives signal Ua, alarm identifier 17 and condition upper. Without a comma
      // the whole value serves as both identifier and condition.
      const std::size_t comma = value.find(',');
      AlarmRule rule;
      rule.signal = key.substr(0, key.find('_'));
      rule.condition = comma == std::string::npos ? value : value.substr(comma + 1);
      const std::string alarm_id = value.substr(0, comma);
      const auto threshold = alarm_values.find(alarm_id);
      // An identifier for which the host has no threshold gets a limit of 0.
      rule.limit = threshold == alarm_values.end() ? 0.0f : threshold->second;
      rules_[alarm_id] = rule;
    }
  }
}

std::string AlarmCatalog::describe(int level, const std::string& id, const std::string& alarm_id,
                                   const std::string& caption, bool active) const {
  const std::string level_text = ", level " + std::to_string(level);
  const auto found = rules_.find(alarm_id);
  // Without a rule there is no signal or limit to name, so the caption is shown with both
  // identifiers.
  if (found == rules_.end()) return caption + " (" + id + "/" + alarm_id + ")" + level_text;
  const AlarmRule& rule = found->second;
  if (rule.has_recovery) {
    // The limit mode's caption is the value that was judged.
    char* end = nullptr;
    // The caption counts as a number only if strtof consumes all of it: for signal Ua, "254.2"
    // becomes "254.2 V", while "254.2x" or an empty caption is shown unchanged.
    const float value = std::strtof(caption.c_str(), &end);
    const std::string now =
        end != caption.c_str() && *end == '\0' ? with_unit(value, rule.signal) : caption;
    if (active)
      return rule.signal + " " + rule.condition + " " + with_unit(rule.limit, rule.signal) +
             " reached (" + now + ")" + level_text;
    return rule.signal + " back from " + rule.condition + " " + with_unit(rule.limit, rule.signal) +
           " (" + now + ", recovery " + with_unit(rule.recovery, rule.signal) + ")" + level_text;
  }
  // Reached for the comparison rules, which have no recovery value. An empty caption, signal Ib,
  // condition upper and limit 5 give "Ib above 5 A" when active and "Ib no longer above 5 A" when
  // cleared, each followed by the alarm identifier and level.
  const char* comparison = comparison_text(rule.condition);
  const std::string test = comparison != nullptr ? comparison : rule.condition;
  return (caption.empty() ? rule.signal : caption) + (active ? " " : " no longer ") + test + " " +
         with_unit(rule.limit, rule.signal) + " (" + alarm_id + ")" + level_text;
}

}  // namespace bench_host
