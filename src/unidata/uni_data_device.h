// The generic polled data device: round completion and publication, rule
// evaluation by carrier mode, analog change reporting and settings loading.
//
// Record must be a standard-layout type with the byte-array fields
// `data_id[4]` (the device's data identifier) and `ttime[7]` (the packed round
// time); it is published and stored as its sizeof(Record) bytes.
#pragma once

#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <ios>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "host/vdevice.h"
#include "unidata/float_format.h"
#include "unidata/rule_file.h"
#include "unidata/rule_walk.h"

namespace unidata {

// The C library's atoi as glibc computes it (strtol, then kept to int), without
// the undefined behaviour of atoi on out-of-range text.
inline int text_to_int(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

// atof narrowed to a 32-bit float; out-of-range magnitudes become infinities
// as IEEE narrowing gives them, never undefined behaviour.
inline float text_to_float(const std::string& text) {
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isnan(value)) return static_cast<float>(value);
  if (value > static_cast<double>(FLT_MAX)) return HUGE_VALF;
  if (value < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
  return static_cast<float>(value);
}

// A float as alarm texts show it: "%.9g" (220.1 gives 220.100006), the digits
// boost::lexical_cast writes, with the C library's decimal point.
inline std::string float_text(float value) {
  char text[kFloatTextRoom];
  std::size_t length = float_g(text, value, 9, nl_langinfo(RADIXCHAR));
  if (length == 0) {
    const int written = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    // What did not fit (a very long decimal point) is cut, never read past.
    length = written > 0 ? std::min(static_cast<std::size_t>(written), sizeof text - 1) : 0u;
  }
  return std::string(text, length);
}

// Appends float_text(value) to `text`.
inline void append_float_text(std::string& text, float value) {
  char digits[kFloatTextRoom];
  std::size_t length = float_g(digits, value, 9, nl_langinfo(RADIXCHAR));
  if (length == 0) {
    text += float_text(value);
    return;
  }
  text.append(digits, length);
}

inline void store_data_id(uint8_t (&field)[4], uint32_t value) {
  for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
}

using LimitTuple = std::tuple<std::string, float, float, bool, int>;
using LimitTable = std::map<std::string, LimitTuple>;

// The clock that ages a completed round for value queries. It is monotonic: a
// wall clock stepped back (an NTP or RTC correction) must not make an old
// reading look fresh.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace unidata

// Stores one limit group of a mode-5 threshold member in `table` under the
// signal name. Nothing is stored when any of the three keys is missing, null
// or empty.
static inline void ReadSignalThreshold(const Json::Value& member, const std::string& signal_name,
                                       const std::string& id, const char* limit_key,
                                       const char* recovery_key, const char* level_key,
                                       const char* suffix, unidata::LimitTable& table) {
  const Json::Value& limit = member[limit_key];
  const Json::Value& recovery = member[recovery_key];
  const Json::Value& level = member[level_key];
  if (limit.isNull() || recovery.isNull() || level.isNull()) return;
  const std::string limit_text = limit.asString();
  const std::string recovery_text = recovery.asString();
  const std::string level_text = level.asString();
  if (limit_text.empty() || recovery_text.empty() || level_text.empty()) return;
  table[signal_name] = unidata::LimitTuple(id + suffix, unidata::text_to_float(limit_text),
                                           unidata::text_to_float(recovery_text), false,
                                           unidata::text_to_int(level_text));
}

template <class Record, class Transport, int PublishId>
class UniDataDevice : public Transport {
  static_assert(std::is_standard_layout<Record>::value, "a record is plain bytes");
  static_assert(sizeof(std::declval<Record&>().ttime) == 7, "ttime holds 7 bytes");

 public:
  using LimitTuple = unidata::LimitTuple;
  using LimitTable = unidata::LimitTable;
  using MonotonicClock = unidata::MonotonicClock;

  UniDataDevice() : Transport() { std::memset(static_cast<void*>(&data_), 0, sizeof(Record)); }
  ~UniDataDevice() override = default;

  using VDeviceInterface::LoadFromCache;

  // Takes a stored record of exactly sizeof(Record) bytes and completes a round
  // on it. Any other length: false, nothing changes.
  bool LoadFromCache(const unsigned char* bytes, int length) override {
    if (bytes == nullptr || length != static_cast<int>(sizeof(Record))) return false;
    std::memcpy(static_cast<void*>(&data_), bytes, sizeof(Record));
    this->data_valid = true;
    RoundDone();
    return true;
  }

  // A complete record exists: stamp, publish, check, evaluate the rules of the
  // carrier mode, flush the batch and store the record.
  void RoundDone() override {
    if (!this->data_valid) this->data_valid = true;
    this->last_round_time = boost::posix_time::second_clock::local_time();
    round_completed_at_ = monotonic_now();
    const uint64_t packed = get_ttime(this->last_round_time);
    for (int i = 0; i < 7; ++i) data_.ttime[i] = static_cast<uint8_t>(packed >> (8 * i));

    this->ORNVDevice::SendSP(PublishId, record_bytes(), sizeof(Record), false);
    this->Reset();
    this->round_status = 1;
    this->check_result_flag = false;
    this->RunCheckThreshold();

    if (b_mode_ == 1 || b_mode_ == 3 || b_mode_ == 5) {
      this->GenJsonData();
      std::lock_guard<std::mutex> lock(round_lock);
      if (b_mode_ == 1) {
        evaluate_analog_rules();
      } else if (b_mode_ == 3) {
        evaluate_comparison_rules();
      } else {
        CheckSignalThresholdMap(up_limits, true);
        CheckSignalThresholdMap(up2_limits, true);
        CheckSignalThresholdMap(low_limits, false);
        CheckSignalThresholdMap(low2_limits, false);
      }
    }

    std::cout << "rvSize is " << this->rule_results.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->rule_results)) this->check_result_flag = true;
    this->SaveDeviceHistory(record_bytes(), sizeof(Record));
    this->rule_results.clear();
  }

  // Reads the carrier mode, finds and loads the rule file, loads the threshold
  // settings of the mode, then applies the transport settings, whose result it
  // returns. Errors of the rule-file reader and of the JSON library propagate.
  bool InitSetting(const Json::Value& settings) override {
    const std::string id_text = std::to_string(this->DataId());
    unidata::store_data_id(data_.data_id, this->DataId());

    const Json::Value& app = settings["appSetting"];
    if (!app.isNull() && app.type() == Json::objectValue) {
      const Json::Value& mode = app["b_mode"];
      if (!mode.isNull()) {
        b_mode_ = unidata::text_to_int(mode.asString());
        std::cout << "InitSetting " << id_text << " b_mode_:" << b_mode_ << std::endl;
      }
    }

    const std::string device_type = this->DeviceType();
    const char* carrier = b_mode_ == 2 ? "telecom" : b_mode_ == 3 ? "mobile" : "unicom";
    const std::string folder = std::string("./ini/") + carrier + "/";
    const std::string candidates[] = {
        "./ini/" + id_text + ".yaml",     "./ini/" + id_text + ".ini",
        "./ini/" + device_type + ".yaml", "./ini/" + device_type + ".ini",
        folder + id_text + ".yaml",       folder + id_text + ".ini",
        folder + device_type + ".yaml",   folder + device_type + ".ini",
    };
    std::string rule_file;
    for (const std::string& path : candidates) {
      std::cout << "test ini/yaml:" << path << std::endl;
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

    // Every settings step loads its rules into empty tables, which replace the
    // tables in force only once everything loaded: a removed rule stops, rules
    // of two modes never mix, and a step that fails leaves the old rules.
    RuleTables next;
    if (!rule_file.empty()) {
      load_rule_file(unidata::read_rule_file(rule_file), next);
      std::cout << "AI " << id_text << std::endl;
      for (const auto& entry : next.ai_rules) {
        std::cout << "first:" << entry.first << " second:" << entry.second.first
                  << " name:" << entry.second.second << std::endl;
      }
    }

    if (b_mode_ == 3) {
      // The map's entries keep their places through the swap below.
      next.comparison_rules = take_apart(next.alarm_rules);
      load_mode3_thresholds(settings, id_text, next);
    } else if (b_mode_ == 5) {
      load_mode5_thresholds(settings, next);
    }
    {
      std::lock_guard<std::mutex> lock(round_lock);
      signal_descriptors.swap(next.signal_descriptors);
      signal_names.swap(next.signal_names);
      alarm_rules.swap(next.alarm_rules);
      up_limits.swap(next.up_limits);
      up2_limits.swap(next.up2_limits);
      low_limits.swap(next.low_limits);
      low2_limits.swap(next.low2_limits);
      ai_rules.swap(next.ai_rules);
      comparison_rules_.swap(next.comparison_rules);
    }
    return Transport::InitSetting(settings);
  }

  // Replaces the clock that ages completed rounds (tests step it by hand).
  void set_monotonic_clock(MonotonicClock clock) { monotonic_clock_ = std::move(clock); }

  // Device hooks: the device's own alarm checks, and filling live_values before
  // the rule walk. Both do nothing here.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // Decides whether `value` is reported under `report_id`, taking the settings
  // of `fallback_id` when `report_id` has none yet. Returns true when a report
  // went to the host.
  bool CheckAOReport(const std::string& fallback_id, const std::string& report_id, float value) {
    auto& table = this->ao_report_settings;
    auto entry = table.find(report_id);
    if (entry == table.end()) {
      const auto fallback = table.find(fallback_id);
      if (fallback == table.end()) return false;
      entry = table.emplace(report_id, fallback->second).first;
    }
    ORNVDevice::BAOSetting& s = entry->second;
    bool due = false;
    if (s.abs_enabled && (value > s.last_value + s.abs_delta || value < s.last_value - s.abs_delta))
      due = true;
    if (s.percent_enabled) {
      const float upper = s.last_value * (s.percent_delta + 100.0f) / 100.0f;
      const float lower = s.last_value * (100.0f - s.percent_delta) / 100.0f;
      if (value > upper || value < lower) due = true;
    }
    if (s.period_enabled) {
      const double now = static_cast<double>(std::time(nullptr));
      if (now >
          static_cast<double>(s.last_report_time) + static_cast<double>(s.period_minutes) * 60.0)
        due = true;
    }
    if (!due) return false;
    s.last_value = value;
    s.last_report_time = static_cast<uint32_t>(std::time(nullptr));
    ORNVDevice::CheckAOReport(report_id, value);
    return true;
  }

  // Evaluates one mode-5 limit table against live_values, keeping each rule's
  // alarm flag: the limit sets it, the recovery value clears it.
  void CheckSignalThresholdMap(LimitTable& limits, bool is_upper) {
    if (!live_values.isObject()) return;
    unidata::MemberWalk live_walk(live_values);
    for (auto& entry : limits) {
      const Json::Value* live = live_walk.find(entry.first);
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
      caption_.clear();
      unidata::append_float_text(caption_, v);
      detail_.clear();
      if (active) {
        detail_ += "当前值";
        detail_ += caption_;
        detail_ += is_upper ? "高于阈值:" : "低于阈值:";
        unidata::append_float_text(detail_, limit);
      }
      this->CheckThresholdBool(level, entry.first, alarm_id, caption_, detail_, active, 1);
    }
  }

  Record data_;
  int b_mode_ = 1;
  // The rule tables are replaced whole by the settings step, and the mode-3
  // walk keeps places in alarm_rules, signal_descriptors and signal_names
  // until then: other code may read them and add entries (the walk takes new
  // rules apart again), but must not erase entries or rewrite rule texts.
  std::map<std::string, std::string> signal_descriptors;
  std::map<std::string, std::string> signal_names;
  std::map<std::string, std::string> alarm_rules;
  LimitTable up_limits;
  LimitTable up2_limits;
  LimitTable low_limits;
  LimitTable low2_limits;
  std::mutex round_lock;
  Json::Value live_values;
  std::map<std::string, std::pair<std::string, std::string>> ai_rules;

 protected:
  // Whole seconds since the last round completed or a cached record was
  // restored, on the monotonic clock; nothing before the first.
  std::optional<long long> seconds_since_round() const {
    if (!round_completed_at_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - *round_completed_at_)
        .count();
  }

 private:
  enum class Comparison { upper, lower, equal, notequal, none };

  // A mode-3 rule taken apart once, when its table is loaded, and its entries
  // in signal_descriptors and signal_names from the first round that looks
  // them up (entering them when missing, as a lookup by identifier does). The
  // entries stay in place until the settings step swaps the tables, which
  // brings rules taken apart afresh.
  struct ComparisonRule {
    const std::pair<const std::string, std::string>* entry;  // in alarm_rules
    std::string_view name;
    std::string_view word;
    std::string alarm_id;
    Comparison comparison;
    const std::string* descriptor = nullptr;
    const std::string* signal_name = nullptr;
  };

  // What one settings step loads; it replaces the members of the same names.
  struct RuleTables {
    std::map<std::string, std::string> signal_descriptors;
    std::map<std::string, std::string> signal_names;
    std::map<std::string, std::string> alarm_rules;
    LimitTable up_limits;
    LimitTable up2_limits;
    LimitTable low_limits;
    LimitTable low2_limits;
    std::map<std::string, std::pair<std::string, std::string>> ai_rules;
    std::vector<ComparisonRule> comparison_rules;
  };

  std::chrono::steady_clock::time_point monotonic_now() const {
    return monotonic_clock_ ? monotonic_clock_() : std::chrono::steady_clock::now();
  }

  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }

  static std::pair<std::string, std::string> split_at_comma(const std::string& text) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return {text, text};
    return {text.substr(0, comma), text.substr(comma + 1)};
  }

  // Takes the sections of the rule file that the carrier mode calls for. A
  // required section that is missing throws the property tree's bad-path error.
  void load_rule_file(const boost::property_tree::ptree& tree, RuleTables& out) const {
    if (b_mode_ == 1) {
      for (const auto& entry : tree.get_child("AI"))
        out.ai_rules[entry.first] = split_at_comma(entry.second.data());
      for (const auto& entry : tree.get_child("ALARM"))
        out.alarm_rules[entry.first] = split_at_comma(entry.second.data()).first;
    } else if (b_mode_ == 3) {
      for (const auto& entry : tree.get_child("ALARM"))
        out.alarm_rules[entry.first] = entry.second.data();
    }
  }

  void load_mode3_thresholds(const Json::Value& settings, const std::string& id_text,
                             RuleTables& out) {
    std::cout << "here 1" << std::endl;
    const Json::Value& thresholds = settings["thresholdSetting"];
    if (thresholds.isNull()) return;
    std::cout << "here 2" << std::endl;
    if (!thresholds.isObject()) {
      std::cout << "thresholdSetting of " << id_text << " is not a JSON object; nothing loaded"
                << std::endl;
      return;
    }
    for (const std::string& name : thresholds.getMemberNames()) {
      std::cout << "here " << name << std::endl;
      const Json::Value& member = thresholds[name];
      if (!member.isObject()) continue;
      const Json::Value& signal_name = member["SignalName"];
      if (!signal_name.isNull()) out.signal_names[name] = signal_name.asString();
      std::string descriptor;
      for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
        const Json::Value& value = member[field];
        if (!value.isNull()) {
          descriptor += value.asString();
        } else {
          std::cout << id_text << " " << field << " is missing" << std::endl;
        }
        descriptor += ";";
      }
      std::cout << "mobile:" << name << ":" << descriptor << " level:" << this->alarm_levels[name]
                << " value:" << this->alarm_values[name] << std::endl;
      out.signal_descriptors[name] = descriptor;
    }
  }

  static void load_mode5_thresholds(const Json::Value& settings, RuleTables& out) {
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
      ReadSignalThreshold(member, signal_name, id_text, "UpValue", "UpReconverValue",
                          "UpAlarmLevel", "001", out.up_limits);
      ReadSignalThreshold(member, signal_name, id_text, "Up2Value", "Up2ReconverValue",
                          "Up2AlarmLevel", "002", out.up2_limits);
      ReadSignalThreshold(member, signal_name, id_text, "LowValue", "LowReconverValue",
                          "LowAlarmLevel", "003", out.low_limits);
      ReadSignalThreshold(member, signal_name, id_text, "Low2Value", "Low2ReconverValue",
                          "Low2AlarmLevel", "004", out.low2_limits);
    }
  }

  // Mode 1: each analog rule's live value goes to the host's threshold check
  // under the derived check identifier, and to change reporting.
  void evaluate_analog_rules() {
    unidata::MemberWalk live_walk(live_values);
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
      this->CheckThreshold(check_id, rule.second.second, value, 1);
      CheckAOReport(check_id, id, value);
    }
  }

  // Mode 3: each comparison rule compares a live value with the host's
  // threshold for its alarm identifier.
  void evaluate_comparison_rules() {
    if (!comparison_rules_match()) comparison_rules_ = take_apart(alarm_rules);
    live_texts_.forget();
    const bool classic_locale = std::cout.getloc() == std::locale::classic();
    const Json::Value* live = nullptr;  // the member named live_name
    std::string_view live_name;
    for (ComparisonRule& rule : comparison_rules_) {
      const std::string& alarm_id = rule.alarm_id;
      // Rules of one name follow one another (their keys begin with it).
      if (live == nullptr || rule.name != live_name) {
        live = &live_member(rule.name);
        live_name = rule.name;
      }
      const int level = this->alarm_levels[alarm_id];
      const float threshold = this->alarm_values[alarm_id];
      const std::string& live_text = live_texts_(*live);
      write_comparison_line(classic_locale, rule, level, live_text, threshold);
      if (level == 0) continue;
      if (rule.descriptor == nullptr) rule.descriptor = &signal_descriptors[alarm_id];
      detail_.assign(*rule.descriptor).append(live_text);
      // Numbers compare as numbers; a missing or non-numeric value decides nothing.
      if (!live->isNumeric()) continue;
      const double v = live->asDouble();
      const double t = static_cast<double>(threshold);
      bool active = false;
      switch (rule.comparison) {
        case Comparison::upper:
          active = v > t;
          break;
        case Comparison::lower:
          active = v < t;
          break;
        case Comparison::equal:
          active = v == t;
          break;
        case Comparison::notequal:
          active = v != t;
          break;
        case Comparison::none:
          continue;
      }
      if (rule.signal_name == nullptr) rule.signal_name = &signal_names[alarm_id];
      this->CheckThresholdBool(level, alarm_id, alarm_id, *rule.signal_name, detail_, active, 1);
    }
  }

  // Whether comparison_rules_ is alarm_rules taken apart, entry for entry.
  bool comparison_rules_match() const {
    if (comparison_rules_.size() != alarm_rules.size()) return false;
    auto entry = alarm_rules.begin();
    for (const ComparisonRule& rule : comparison_rules_) {
      if (rule.entry != &*entry) return false;
      ++entry;
    }
    return true;
  }

  // Each mode-3 rule "N_..." = "D,W" as the rule walk reads it: the live value
  // N (the key up to its first '_'), the alarm identifier D (up to the first
  // comma) and the comparison W (after it; the whole text when there is no
  // comma). The views point into the table's entries.
  static std::vector<ComparisonRule> take_apart(const std::map<std::string, std::string>& rules) {
    std::vector<ComparisonRule> out;
    out.reserve(rules.size());
    for (const auto& entry : rules) {
      const std::string_view key = entry.first;
      const std::string_view value = entry.second;
      const auto comma = value.find(',');
      const std::string_view word =
          comma == std::string_view::npos ? value : value.substr(comma + 1);
      Comparison comparison = Comparison::none;
      if (word == "upper") {
        comparison = Comparison::upper;
      } else if (word == "lower") {
        comparison = Comparison::lower;
      } else if (word == "equal") {
        comparison = Comparison::equal;
      } else if (word == "notequal") {
        comparison = Comparison::notequal;
      }
      out.push_back(ComparisonRule{&entry, key.substr(0, key.find('_')), word,
                                   std::string(value.substr(0, comma)), comparison});
    }
    return out;
  }

  // live_values[name], entered as null when missing.
  Json::Value& live_member(std::string_view name) {
    // Only an object is looked up in place: anything else goes the library's
    // own way, which turns null into an object and throws for other kinds.
    if (!live_values.isObject()) return live_values[std::string(name)];
    return *live_values.demand(name.data(), name.data() + name.size());
  }

  // "dataName:N alarmId:D alarmComp:W level:L realvalue:J vs T", the threshold
  // T in the stream's default float format. While std::cout formats as it
  // does from the start (and in the "C" locale), the line is put together here
  // and written whole: the same bytes, and the same flush, as inserting its
  // parts one by one.
  void write_comparison_line(bool classic_locale, const ComparisonRule& rule, int level,
                             const std::string& live_text, float threshold) {
    std::ostream& out = std::cout;
    char threshold_text[unidata::kFloatTextRoom];
    std::size_t threshold_length = 0;
    if (classic_locale && out.rdstate() == std::ios_base::goodbit &&
        out.exceptions() == std::ios_base::goodbit && out.tie() == nullptr &&
        out.flags() == (std::ios_base::skipws | std::ios_base::dec) && out.precision() == 6 &&
        out.width() == 0)
      threshold_length = unidata::float_g(threshold_text, threshold, 6, ".");
    if (threshold_length == 0) {
      out << "dataName:" << rule.name << " alarmId:" << rule.alarm_id << " alarmComp:" << rule.word
          << " level:" << level << " realvalue:" << live_text << " vs " << threshold << std::endl;
      return;
    }
    char level_text[16];
    const std::size_t level_length = static_cast<std::size_t>(
        std::to_chars(level_text, level_text + sizeof level_text, level).ptr - level_text);
    line_.assign({"dataName:",
                  rule.name,
                  " alarmId:",
                  rule.alarm_id,
                  " alarmComp:",
                  rule.word,
                  " level:",
                  {level_text, level_length},
                  " realvalue:",
                  live_text,
                  " vs ",
                  {threshold_text, threshold_length},
                  "\n"});
    out.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    out.flush();
  }

  // Reused by the rule walks, so that a round allocates nothing per rule.
  unidata::JsonTexts live_texts_;
  unidata::LineBuffer line_;
  std::vector<ComparisonRule> comparison_rules_;  // alarm_rules taken apart
  std::string caption_;
  std::string detail_;

  MonotonicClock monotonic_clock_;
  std::optional<std::chrono::steady_clock::time_point> round_completed_at_;
};
