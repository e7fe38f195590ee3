// Keeps the link to the meter during a run: when the port fails or the
// gateway closes the connection, it says why, opens the port again after a
// growing but bounded wait, and counts the outage and the rounds it cost.
#pragma once

#include <chrono>
#include <string>

#include "history/history_store.h"
#include "host/spdevice.h"
#include "run/bench_controller.h"
#include "shared/bench_error.h"

namespace bench_host {

// The line to the meter failed. The message names the port and says why,
// where the link knows.
class LinkLost : public RuntimeFailure {
 public:
  LinkLost(const std::string& port, const std::string& reason)
      : RuntimeFailure(port + ": the line failed" + (reason.empty() ? "" : ": " + reason)),
        reason_(reason.empty() ? "the line failed" : reason) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class LinkKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLongestRetry{30000};

  LinkKeeper(ORNSPDevice& device, BenchController& controller, HistoryStore* history,
             std::string port, bool reconnect)
      : device_(device),
        controller_(controller),
        history_(history),
        port_(std::move(port)),
        reconnect_(reconnect) {}

  bool up() const { return !down_; }

  // The link failed under the current round or between rounds. Without
  // reconnecting rethrows `failure`; otherwise says why, closes the port and
  // starts an outage.
  void lost(const LinkLost& failure);

  // While the link is down: once the wait since the last attempt has passed,
  // opens the port again. True when the link is up (the outage is over and
  // recorded).
  bool restore();

  // Ends the current round as failed with kind link_down, counted as missed.
  void miss_round();

  // At the end of the run: an outage still going is recorded as it stands.
  void finish();

  int outages() const { return outages_; }
  int rounds_missed() const { return total_missed_; }
  // "link down 2 time(s) for 13.5 s in all, 12 round(s) missed".
  std::string summary() const;

 private:
  void record_outage(const std::string& ended);

  ORNSPDevice& device_;
  BenchController& controller_;
  HistoryStore* history_;
  std::string port_;
  bool reconnect_;

  bool down_ = false;
  std::string cause_;   // why the link went down
  std::string reason_;  // why it is still down
  std::string began_text_;
  Clock::time_point began_{};
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds retry_wait_{kFirstRetry};
  int missed_ = 0;

  int outages_ = 0;
  int total_missed_ = 0;
  Clock::duration total_down_{};
};

}  // namespace bench_host
