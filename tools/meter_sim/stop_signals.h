// SIGINT, SIGTERM and SIGHUP ask the simulator to stop. They stay blocked except
// while it waits, so a stop can never slip in between the check and the wait.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

namespace meter_sim {

class StopSignals {
 public:
  // Installs the handlers and blocks the signals. Fails with std::system_error.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stop_requested() const;

  // Waits until `fd` is readable (true), or `timeout` passes or a stop is
  // requested (false). Returns the poll events seen in `events`.
  bool wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout, short& events);

  // Sleeps for `duration` unless a stop is requested first.
  void sleep_for(std::chrono::microseconds duration);
  // Sleeps until `when` unless a stop is requested first.
  void sleep_until(std::chrono::steady_clock::time_point when);

 private:
  sigset_t blocked_before_{};
  sigset_t while_waiting_{};
};

}  // namespace meter_sim
