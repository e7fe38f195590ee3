// Checks the commands make on what they were given before they start.
#pragma once

#include <string>
#include <vector>

#include "host/spdevice.h"
#include "shared/alarm_text.h"

namespace bench_host {

// The meter's value names that a query may ask for.
const std::vector<std::string>& meter_value_names();

// Writes a warning line to standard error for each name the meter does not
// know: the device is asked all the same and its refusal is shown.
void check_query_names(const std::vector<std::string>& names);

// Throws InputError when `path` names an existing regular file and `force` is
// false: an event log is never replaced by accident. "-" and empty pass.
void refuse_to_replace(const std::string& path, bool force);

// What to do about a port that cannot be opened, for the error line: for
// "Permission denied", the group that owns the tty (dialout on Debian) to add
// the user to; empty otherwise.
std::string port_access_hint(const std::string& port, const std::string& error);

// The alarm rules of the device, when it is a pmx4410tq; none otherwise.
AlarmCatalog alarm_catalog_of(ORNSPDevice& device);

}  // namespace bench_host
