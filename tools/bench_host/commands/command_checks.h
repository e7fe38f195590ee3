// Checks the commands make on what they were given before they start.
#pragma once

#include <string>
#include <vector>

#include "host/spdevice.h"
#include "session/device_session.h"
#include "shared/alarm_catalog.h"
#include "shared/port_access.h"

namespace bench_host {

// The meter's value names that a query may ask for.
const std::vector<std::string>& meter_value_names();

// Writes a warning line to standard error for each name the meter does not
// know: the device is asked all the same and its refusal is shown.
void check_query_names(const std::vector<std::string>& names);

// Throws InputError when `path` names an existing regular file and `force` is
// false: an event log is never replaced by accident. "-" and empty pass.
void refuse_to_replace(const std::string& path, bool force);

// Throws InputError naming `path` when it is a file that holds something
// other than a history, without creating or changing anything: what opening
// it to append would refuse, found before any other file is made.
void refuse_unless_history(const std::string& path);

// The alarm rules of the device, when it is a pmx4410tq; none otherwise.
AlarmCatalog alarm_catalog_of(DeviceSession& session);

}  // namespace bench_host
