// Whether a meter of a site takes its rounds: after enough rounds in a row
// without an answer (silence, not a refusal) it goes offline, so that a dead
// meter never holds up the others, and a probe on a growing back-off tells
// when it answers again. A meter that answers but refuses stays in the cycle.
#pragma once

#include <chrono>

class MeterStanding {
 public:
  using Clock = std::chrono::steady_clock;

  // `offline_after` rounds in a row without an answer take the meter offline
  // (an answer: a reply or an exception reply from its own address; never when
  // `may_go_offline` is false: a meter alone is polled every round). Probes
  // come `first_backoff` after it went offline, then after twice as long each
  // time, up to `longest_backoff`.
  MeterStanding(int offline_after, Clock::duration first_backoff, Clock::duration longest_backoff,
                bool may_go_offline)
      : offline_after_(offline_after),
        first_backoff_(first_backoff),
        longest_backoff_(longest_backoff),
        may_go_offline_(may_go_offline) {}

  bool online() const { return !offline_; }
  // A round ended at `now`, answered or not. True when it took the meter
  // offline.
  bool round_ended(bool answered, Clock::time_point now);
  // Offline, and the back-off has passed.
  bool probe_due(Clock::time_point now) const { return offline_ && now >= next_probe_; }
  // A probe ended at `now`. True when it was answered: the meter is online
  // again. Otherwise the back-off doubles.
  bool probe_ended(bool answered, Clock::time_point now);
  // Offline, a cycle went by without its round.
  void skip_round() { ++rounds_skipped_; }

  // Rounds in a row without an answer.
  int failed_in_row() const { return failed_in_row_; }
  // The wait from now until the next probe, and the back-off it was set with.
  Clock::time_point next_probe() const { return next_probe_; }
  Clock::duration backoff() const { return backoff_; }
  // Periods offline, rounds skipped and probes sent so far.
  int times_offline() const { return times_offline_; }
  int rounds_skipped() const { return rounds_skipped_; }
  int probes() const { return probes_; }
  // Time offline so far, the period still going counted up to `now`.
  Clock::duration time_offline(Clock::time_point now) const {
    return offline_ ? total_offline_ + (now - offline_since_) : total_offline_;
  }
  // How long the period just ended (or still going) has lasted.
  Clock::duration this_period(Clock::time_point now) const {
    return offline_ ? now - offline_since_ : last_period_;
  }

 private:
  int offline_after_;
  Clock::duration first_backoff_;
  Clock::duration longest_backoff_;
  bool may_go_offline_;

  bool offline_ = false;
  int failed_in_row_ = 0;
  Clock::time_point offline_since_{};
  Clock::time_point next_probe_{};
  Clock::duration backoff_{};
  Clock::duration total_offline_{};
  Clock::duration last_period_{};
  int times_offline_ = 0;
  int rounds_skipped_ = 0;
  int probes_ = 0;
};
