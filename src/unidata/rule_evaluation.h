// The round-end rule walks of the carrier modes, as functions of the rule
// tables, the live values and the host that receives their results.
#pragma once

#include <json/json.h>

#include "host/vdevice.h"
#include "unidata/rule_tables.h"

namespace unidata {

// Mode 1: each analog rule's live value (live_values[name], entered as null
// when missing) goes to the host's threshold check under the derived check
// identifier, and to change reporting. A rule whose identifier is shorter
// than 9 characters is skipped with a line. Throws the JSON library's error
// for a live value that is no number.
void evaluate_analog_rules(const AiRuleTable& ai_rules, Json::Value& live_values, ORNVDevice& host);

// Mode 3: each comparison rule writes its line and compares a live value with
// the host's threshold for its alarm identifier. Enters what it looks up and
// is missing: null live values, 0 in the host's level and threshold tables,
// empty descriptors and names.
void evaluate_comparison_rules(const TextTable& alarm_rules, TextTable& signal_descriptors,
                               TextTable& signal_names, Json::Value& live_values, ORNVDevice& host);

// Mode 5: one limit table against the live values, keeping each rule's alarm
// flag: the limit sets it, the recovery value clears it. Enters nothing.
void check_signal_threshold_map(LimitTable& limits, bool is_upper, const Json::Value& live_values,
                                ORNVDevice& host);

}  // namespace unidata
