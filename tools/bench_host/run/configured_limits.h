// The limits a device's rules hold, kept with a run so that a report can draw
// them without the settings at hand.
#pragma once

#include <string>

#include "host/spdevice.h"

namespace bench_host {

// The limit tables of a pmx4410tq device as a JSON object: signal name -> an
// array of {"table" ("up", "up2", "low", "low2"), "alarm_id", "limit",
// "recovery", "level"}. "{}" for a device of another type or without limits.
std::string configured_limits_json(ORNSPDevice& device);

}  // namespace bench_host
