// The generic polled data device: what depends on the record, the transport
// and the publication identifier. Rule loading, rule evaluation, change
// reporting and number texts are the compiled parts of this library.
//
// Record must be a standard-layout type with the byte-array fields
// `data_id[4]` (the device's data identifier) and `ttime[7]` (the packed round
// time); it is published and stored as its sizeof(Record) bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/vdevice.h"
#include "unidata/change_report.h"
#include "unidata/number_text.h"
#include "unidata/rule_evaluation.h"
#include "unidata/rule_file.h"
#include "unidata/rule_loading.h"
#include "unidata/rule_tables.h"

namespace unidata {

// The clock that ages a completed round for value queries. It is monotonic: a
// wall clock stepped back (an NTP or RTC correction) must not make an old
// reading look fresh.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace unidata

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
        unidata::evaluate_analog_rules(ai_rules, live_values, *this);
      } else if (b_mode_ == 3) {
        unidata::evaluate_comparison_rules(alarm_rules, signal_descriptors, signal_names,
                                           live_values, *this);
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

    const std::string rule_file = unidata::find_rule_file(id_text, this->DeviceType(), b_mode_);

    // Every settings step loads its rules into empty tables, which replace the
    // tables in force only once everything loaded: a removed rule stops, rules
    // of two modes never mix, and a step that fails leaves the old rules.
    unidata::RuleTables next;
    if (!rule_file.empty()) {
      unidata::load_rule_sections(unidata::read_rule_file(rule_file), b_mode_, next);
      std::cout << "AI " << id_text << std::endl;
      for (const auto& entry : next.ai_rules) {
        std::cout << "first:" << entry.first << " second:" << entry.second.first
                  << " name:" << entry.second.second << std::endl;
      }
    }

    if (b_mode_ == 3) {
      unidata::load_mode3_thresholds(settings, id_text, {this->alarm_levels, this->alarm_values},
                                     next, std::cout);
    } else if (b_mode_ == 5) {
      unidata::load_mode5_thresholds(settings, next);
    }
    {
      std::lock_guard<std::mutex> lock(round_lock);
      unidata::swap_rule_tables(*this, next);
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
    return unidata::check_ao_report(*this, fallback_id, report_id, value);
  }

  // Evaluates one mode-5 limit table against live_values, keeping each rule's
  // alarm flag: the limit sets it, the recovery value clears it.
  void CheckSignalThresholdMap(LimitTable& limits, bool is_upper) {
    unidata::check_signal_threshold_map(limits, is_upper, live_values, *this);
  }

  Record data_;
  int b_mode_ = 1;
  // signal_descriptors, signal_names, alarm_rules, up_limits, up2_limits,
  // low_limits, low2_limits, round_lock, live_values, ai_rules.
  UNIDATA_RULE_TABLES(UNIDATA_DECLARE_RULE_TABLE, std::mutex round_lock; Json::Value live_values;)

 protected:
  // Whole seconds since the last round completed or a cached record was
  // restored, on the monotonic clock; nothing before the first.
  std::optional<long long> seconds_since_round() const {
    if (!round_completed_at_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - *round_completed_at_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point monotonic_now() const {
    return monotonic_clock_ ? monotonic_clock_() : std::chrono::steady_clock::now();
  }

  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }

  MonotonicClock monotonic_clock_;
  std::optional<std::chrono::steady_clock::time_point> round_completed_at_;
};
