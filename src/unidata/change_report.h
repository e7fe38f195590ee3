// Analog change reporting: whether a value has moved far enough, or waited
// long enough, since its last report to be reported again.
#pragma once

#include <string>

#include "host/vdevice.h"

namespace unidata {

// Decides whether `value` is reported under `report_id`, taking the settings
// of `fallback_id` in the host's ao_report_settings when `report_id` has none
// yet (a copy of them is entered under `report_id`). Returns true when a
// report went to the host.
bool check_ao_report(ORNVDevice& host, const std::string& fallback_id, const std::string& report_id,
                     float value);

}  // namespace unidata
