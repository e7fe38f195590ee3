// The line to the meter failed under a run that does not reconnect.
#pragma once

#include <string>

#include "shared/bench_error.h"

namespace bench_host {

// The message names the port and says why, where the link knows.
class LinkLost : public RuntimeFailure {
 public:
  LinkLost(const std::string& port, const std::string& reason)
      : RuntimeFailure(port + ": the line failed" + (reason.empty() ? "" : ": " + reason)) {}
};

}  // namespace bench_host
