#include "unidata/rule_evaluation.h"

#include <charconv>
#include <ios>
#include <iostream>
#include <locale>
#include <string>
#include <string_view>

#include "unidata/change_report.h"
#include "unidata/float_format.h"
#include "unidata/number_text.h"
#include "unidata/rule_walk.h"

namespace unidata {
namespace {

// "dataName:N alarmId:D alarmComp:W level:L realvalue:J vs T", the threshold
// T in the stream's default float format. While std::cout formats as it does
// from the start (and in the "C" locale), the line is put together here and
// written whole: the same bytes, and the same flush, as inserting its parts
// one by one, for a third of the instructions of a mode-3 rule.
void write_comparison_line(bool classic_locale, LineBuffer& line, std::string_view name,
                           const std::string& alarm_id, std::string_view word, int level,
                           const std::string& live_text, float threshold) {
  std::ostream& out = std::cout;
  char threshold_text[kFloatTextRoom];
  std::size_t threshold_length = 0;
  if (classic_locale && out.rdstate() == std::ios_base::goodbit &&
      out.exceptions() == std::ios_base::goodbit && out.tie() == nullptr &&
      out.flags() == (std::ios_base::skipws | std::ios_base::dec) && out.precision() == 6 &&
      out.width() == 0)
    threshold_length = float_g(threshold_text, threshold, 6, ".");
  if (threshold_length == 0) {
    out << "dataName:" << name << " alarmId:" << alarm_id << " alarmComp:" << word
        << " level:" << level << " realvalue:" << live_text << " vs " << threshold << std::endl;
    return;
  }
  char level_text[16];
  const std::size_t level_length = static_cast<std::size_t>(
      std::to_chars(level_text, level_text + sizeof level_text, level).ptr - level_text);
  line.assign({"dataName:",
               name,
               " alarmId:",
               alarm_id,
               " alarmComp:",
               word,
               " level:",
               {level_text, level_length},
               " realvalue:",
               live_text,
               " vs ",
               {threshold_text, threshold_length},
               "\n"});
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace

void evaluate_analog_rules(const AiRuleTable& ai_rules, Json::Value& live_values,
                           ORNVDevice& host) {
  // The rules come in name order, as the live values' members do: one walk
  // along them instead of a search per rule.
  MemberWalk live_walk(live_values);
  for (const auto& rule : ai_rules) {
    const std::string& name = rule.first;
    const std::string& id = rule.second.first;
    if (id.size() < 9) {
      std::cout << "AI rule " << name << " skipped: identifier " << id
                << " is shorter than 9 characters" << std::endl;
      continue;
    }
    const Json::Value& live = live_walk.demand(name);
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
  // Each live value's JSON text is written once a round, however many rules
  // read it.
  JsonTexts live_texts;
  LineBuffer line;
  const bool classic_locale = std::cout.getloc() == std::locale::classic();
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
    const std::string& text = live_texts(live);
    write_comparison_line(classic_locale, line, name, alarm_id, word, level, text, threshold);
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
  // find() enters nothing: the walk only reads the object.
  MemberWalk live_walk(const_cast<Json::Value&>(live_values));
  std::string caption;
  std::string detail;
  for (auto& entry : limits) {
    const std::string& name = entry.first;
    const Json::Value* live = live_walk.find(name);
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
