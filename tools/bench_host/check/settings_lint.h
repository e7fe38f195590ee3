// The lint of `pmx-host check`: what in a device's settings, its rule file and
// the host's tables will not do what its author meant, found before the
// device goes on site.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "session/device_session.h"
#include "session/host_tables.h"
#include "session/loaded_settings.h"

namespace bench_host {

struct Finding {
  std::string where;  // "file:line" or "file: key"
  std::string text;
};

// One alarm the device will judge with these settings.
struct ArmedAlarm {
  std::string alarm_id;
  std::string signal;
  std::string raised_when;
  std::string cleared_when;
  std::string level;
};

struct LintInput {
  std::string settings_path;
  std::string settings_text;
  Json::Value settings;
  // The rule file as the device named it (relative to `workdir`), empty when
  // it found none.
  std::string rule_file;
  std::string workdir;  // empty: the current directory
  const HostTables* host_tables = nullptr;
  // What the device loaded; null when it did not say.
  const LoadedSettings* loaded = nullptr;
  // The exception that ended the device's settings step, if one did.
  std::optional<std::string> init_failure;
};

std::vector<Finding> lint_settings(const LintInput& input);

// What to lint of a device that ran its settings step in `session`, started
// with `options`; `loaded` as in LintInput.
LintInput lint_input_of(DeviceSession& session, const DeviceOptions& options,
                        const LoadedSettings* loaded);

// The alarms a device that loaded `loaded` will judge, from its tables and the host's.
std::vector<ArmedAlarm> armed_alarms(const LoadedSettings& loaded, const HostTables& host_tables);

}  // namespace bench_host
