// What a pmx4410tq device's settings step loads, as this tool reads it from
// the same files: the settings and the rule file the device chose, read with
// the plug-in's own rule-loading code. It is the tool's reading of the files,
// not the device's memory, which the plug-in keeps to itself.
#pragma once

#include <optional>

#include "session/device_session.h"
#include "unidata/rule_tables.h"

namespace bench_host {

using LimitTuple = unidata::LimitTuple;  // alarm identifier, limit, recovery, active, level
using LimitTable = unidata::LimitTable;  // by signal name

struct LoadedSettings : unidata::RuleTables {
  int b_mode = 1;
  int ct_ratio = 1;
  bool has_a = true;
  bool has_b = true;
  bool has_c = true;
};

// The session's settings and rule file as the device's settings step reads
// them; nothing for another device type. A rule file that cannot be read or
// parsed leaves the tables empty (the device's step failed on it as well).
std::optional<LoadedSettings> loaded_settings_of(DeviceSession& session);

}  // namespace bench_host
