/*
 * Tests a value against absolute, percentage and elapsed-time conditions held per report
 * identifier; one enabled condition that is met is enough. The stored value and time move only
 * when a report is due, so slow drift adds up until it crosses a limit.
 */
#include "unidata/change_report.h"

#include <ctime>

namespace unidata {

bool check_ao_report(ORNVDevice& host, const std::string& fallback_id, const std::string& report_id,
                     float value) {
  auto& table = host.ao_report_settings;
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
    // From a last value of 200 with percent_delta 5, the band is 190 to 210, and a value on either
    // edge is not yet due.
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
  host.ORNVDevice::CheckAOReport(report_id, value);
  return true;
}

}  // namespace unidata
