#include "unidata/rule_evaluation.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "unidata/change_report.h"
#include "unidata/number_text.h"

namespace unidata {

void evaluate_analog_rules(const AiRuleTable& ai_rules, Json::Value& live_values,
                           ORNVDevice& host) {
  for (const auto& rule : ai_rules) {
    const std::string& name = rule.first;
    const std::string& id = rule.second.first;
    if (id.size() < 9) {
      std::cout << "AI rule " << name << " skipped: identifier " << id
                << " is shorter than 9 characters" << std::endl;
      continue;
    }
    const Json::Value& live = live_values[name];
    if (live.isNull()) continue;
    std::string check_id = id;
    check_id[3] = '6';
    check_id[8] = '1';
    const float value = live.asFloat();
    host.CheckThreshold(check_id, rule.second.second, value, 1);
    check_ao_report(host, check_id, id, value);
  }
}

void evaluate_comparison_rules(const TextTable& alarm_rules, TextTable& signal_descriptors,
                               TextTable& signal_names, Json::Value& live_values,
                               ORNVDevice& host) {
  // One writer for the round: making one costs more than writing a value.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream live_text;
  std::string detail;
  for (const auto& rule : alarm_rules) {
    // "N_..." = "D,W": the live value N, the alarm identifier D and the
    // comparison W (the whole text when there is no comma).
    const std::string_view key = rule.first;
    const std::string_view value = rule.second;
    const std::string_view name = key.substr(0, key.find('_'));
    const auto comma = value.find(',');
    const std::string alarm_id(value.substr(0, comma));
    const std::string_view word = comma == std::string_view::npos ? value : value.substr(comma + 1);

    const Json::Value& live = live_values[std::string(name)];
    const int level = host.alarm_levels[alarm_id];
    const float threshold = host.alarm_values[alarm_id];
    live_text.str(std::string());
    writer->write(live, &live_text);
    const std::string text = live_text.str();
    std::cout << "dataName:" << name << " alarmId:" << alarm_id << " alarmComp:" << word
              << " level:" << level << " realvalue:" << text << " vs " << threshold << std::endl;
    if (level == 0) continue;
    detail.assign(signal_descriptors[alarm_id]).append(text);
    // Numbers compare as numbers; a missing or non-numeric value decides nothing.
    if (!live.isNumeric()) continue;
    const double v = live.asDouble();
    const double t = static_cast<double>(threshold);
    bool active = false;
    if (word == "upper") {
      active = v > t;
    } else if (word == "lower") {
      active = v < t;
    } else if (word == "equal") {
      active = v == t;
    } else if (word == "notequal") {
      active = v != t;
    } else {
      continue;
    }
    host.CheckThresholdBool(level, alarm_id, alarm_id, signal_names[alarm_id], detail, active, 1);
  }
}

void check_signal_threshold_map(LimitTable& limits, bool is_upper, const Json::Value& live_values,
                                ORNVDevice& host) {
  if (!live_values.isObject()) return;
  std::string caption;
  std::string detail;
  for (auto& entry : limits) {
    const std::string& name = entry.first;
    const Json::Value* live = live_values.find(name.data(), name.data() + name.size());
    if (live == nullptr || !live->isNumeric()) continue;
    const float v = live->asFloat();
    const std::string& alarm_id = std::get<0>(entry.second);
    const float limit = std::get<1>(entry.second);
    const float recovery = std::get<2>(entry.second);
    bool& active = std::get<3>(entry.second);
    const int level = std::get<4>(entry.second);
    // The limit test comes first, so a recovery value on the wrong side of the
    // limit cannot make a steady value flap.
    if (is_upper ? v >= limit : v <= limit) {
      active = true;
    } else if (active && (is_upper ? v <= recovery : v >= recovery)) {
      active = false;
    }
    caption.clear();
    append_float_text(caption, v);
    detail.clear();
    if (active) {
      detail += "当前值";
      detail += caption;
      detail += is_upper ? "高于阈值:" : "低于阈值:";
      append_float_text(detail, limit);
    }
    host.CheckThresholdBool(level, name, alarm_id, caption, detail, active, 1);
  }
}

}  // namespace unidata
