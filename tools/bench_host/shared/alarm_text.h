// Alarm texts for people. The device's alarms carry captions meant for the
// host (in the limit mode a bare number); the view says instead which signal
// passed which limit, in which direction, at which level.
#pragma once

#include <map>
#include <string>

#include "session/loaded_settings.h"

namespace bench_host {

// What the device's rule tables say about one alarm identifier.
struct AlarmRule {
  std::string signal;     // signal or data name: Ua, Ib, ...
  std::string condition;  // "upper limit", "lower limit", or a comparison word
  float limit = 0.0f;     // limit, or the host's threshold
  float recovery = 0.0f;  // limit rules only
  bool has_recovery = false;
};

class AlarmCatalog {
 public:
  AlarmCatalog() = default;
  // The rules of the carrier mode in `loaded`: the four limit tables in mode 5,
  // the comparison rules with the host's thresholds `alarm_values` in mode 3.
  AlarmCatalog(const LoadedSettings& loaded, const std::map<std::string, float>& alarm_values);

  // One readable text for an alarm call (without "raised"/"cleared"):
  //   Ua upper limit 253 V reached (254.2 V), level 2
  //   Ua back from upper limit 253 V (249.8 V, recovery 250 V), level 2
  //   输入电源中断 (p41_44_0/321415001), level 1
  std::string describe(int level, const std::string& id, const std::string& alarm_id,
                       const std::string& caption, bool active) const;

 private:
  std::map<std::string, AlarmRule> rules_;  // by alarm identifier
};

// The unit of a meter signal: "V" for Ua..Uc, "A" for Ia..Ic, else empty.
const char* signal_unit(const std::string& signal);

// `value` for people: at most 9 significant digits, no exponent, no noise
// (253 gives "253", 250.5 gives "250.5").
std::string plain_number(float value);

}  // namespace bench_host
