// The threshold rule tables of a generic device: their types, and the list of
// the eight tables, written once for every place that must name them all.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace unidata {

// Alarm identifier, limit, recovery value, active flag, level.
using LimitTuple = std::tuple<std::string, float, float, bool, int>;
using LimitTable = std::map<std::string, LimitTuple>;  // by signal name
using TextTable = std::map<std::string, std::string>;
// Signal name -> (signal identifier, rule name).
using AiRuleTable = std::map<std::string, std::pair<std::string, std::string>>;

// The eight tables in the order the device declares them. The device declares
// its round lock and live values between low2_limits and ai_rules, and passes
// them as `between`; other uses leave it empty.
// clang-format off
#define UNIDATA_RULE_TABLES(table, between) \
  table(TextTable, signal_descriptors)      \
  table(TextTable, signal_names)            \
  table(TextTable, alarm_rules)             \
  table(LimitTable, up_limits)              \
  table(LimitTable, up2_limits)             \
  table(LimitTable, low_limits)             \
  table(LimitTable, low2_limits)            \
  between                                   \
  table(AiRuleTable, ai_rules)
// clang-format on

#define UNIDATA_DECLARE_RULE_TABLE(type, name) ::unidata::type name;

// What one settings step loads.
struct RuleTables {
  UNIDATA_RULE_TABLES(UNIDATA_DECLARE_RULE_TABLE, )
};

// Swaps each of the eight tables of `a` with the table of the same name in
// `b` (a RuleTables, or a device that declares them).
template <class A, class B>
void swap_rule_tables(A& a, B& b) {
#define UNIDATA_SWAP_RULE_TABLE(type, name) a.name.swap(b.name);
  UNIDATA_RULE_TABLES(UNIDATA_SWAP_RULE_TABLE, )
#undef UNIDATA_SWAP_RULE_TABLE
}

}  // namespace unidata
