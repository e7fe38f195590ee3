// The host's own tables for a device: alarm levels, alarm thresholds and the
// analog change-report settings, as the host fills them from its configuration.
#pragma once

#include <map>
#include <string>

#include <json/value.h>

#include "host/vdevice.h"

namespace bench_host {

struct HostTables {
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> alarm_values;
  std::map<std::string, ORNVDevice::BAOSetting> ao_report_settings;
};

// Reads the tables from `document`, the contents of the file `path`:
//   {"alarm_levels": {"<id>": level}, "alarm_values": {"<id>": value},
//    "ao_report_settings": {"<id>": {"abs_delta": d, "percent_delta": p,
//                                    "period_minutes": m}}}
// Every member is optional; each criterion present is enabled with its value.
// Throws InputError naming the file and the key for an unknown key, a value of
// the wrong type, a level outside the 32-bit range, a value outside the range
// of a 32-bit float or a negative delta or period.
HostTables parse_host_tables(const Json::Value& document, const std::string& path);

// Reads and parses the tables file at `path` (InputError as above and as
// read_json_object_file).
HostTables load_host_tables(const std::string& path);

// Gives `device` the tables, replacing what it held.
void apply_host_tables(const HostTables& tables, ORNVDevice& device);

}  // namespace bench_host
