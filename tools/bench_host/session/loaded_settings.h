// What a pmx4410tq device's settings step loaded, as the device describes it
// through the host's control interface. The plug-in hides the device's own
// type, so its members are never read in place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "host/spdevice.h"

namespace bench_host {

// Alarm identifier, limit, recovery, active, level: the device's limit tuple.
using LimitTuple = std::tuple<std::string, float, float, bool, int>;
using LimitTable = std::map<std::string, LimitTuple>;  // by signal name

struct LoadedSettings {
  int b_mode = 1;
  int ct_ratio = 1;
  bool has_a = true;
  bool has_b = true;
  bool has_c = true;
  std::map<std::string, std::pair<std::string, std::string>> ai_rules;  // name -> (id, name)
  std::map<std::string, std::string> alarm_rules;
  std::map<std::string, std::string> signal_names;
  std::map<std::string, std::string> signal_descriptors;
  LimitTable up_limits;
  LimitTable up2_limits;
  LimitTable low_limits;
  LimitTable low2_limits;
};

// The device's description of what it loaded; nothing when the device does not
// describe itself (another device type, or an answer that is not the expected
// JSON object).
std::optional<LoadedSettings> loaded_settings_of(ORNSPDevice& device);

}  // namespace bench_host
