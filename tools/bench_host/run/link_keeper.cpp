/*
 * Tracks an outage around down_: lost() starts it, restore() retries the port and ends it on
 * success, and finish() ends one still going when the run stops. The steady clock times waits and
 * durations, while wall-clock text goes into the history row. miss_round() counts the rounds lost
 * meanwhile.
 */
#include "link_keeper.h"

#include <algorithm>
#include <cstdio>

namespace bench_host {

namespace {

std::string seconds_text(LinkKeeper::Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

void LinkKeeper::lost(const LinkLost& failure) {
  if (!reconnect_) throw failure;
  device_.ClosePort();
  // A further failure during an outage must not restart it: its start, first cause, missed count
  // and grown wait stay as they are.
  if (down_) return;
  down_ = true;
  cause_ = reason_ = failure.reason();
  began_ = Clock::now();
  began_text_ = local_time_now_ms();
  retry_wait_ = kFirstRetry;
  next_attempt_ = began_ + retry_wait_;
  missed_ = 0;
  ++outages_;
  controller_.note(port_ + ": the link went down: " + reason_ + "; opening it again in " +
                   seconds_text(retry_wait_));
}

bool LinkKeeper::restore() {
  if (!down_) return true;
  const auto now = Clock::now();
  if (now < next_attempt_) return false;
  device_.ClosePort();
  if (!device_.OpenPort()) {
    reason_ = device_.port_error();
    // Doubles the wait up to the cap: 0.5 s, 1, 2, 4, 8, 16, then 30 s, since 32 would exceed it.
    retry_wait_ = std::min(retry_wait_ * 2, kLongestRetry);
    next_attempt_ = now + retry_wait_;
    controller_.note(port_ + ": still down: " + reason_ + "; next try in " +
                     seconds_text(retry_wait_));
    return false;
  }
  const auto down_for = now - began_;
  total_down_ += down_for;
  controller_.note(port_ + ": the link is back after " + seconds_text(down_for) + ", " +
                   std::to_string(missed_) + " round(s) missed");
  record_outage(local_time_now_ms());
  down_ = false;
  return true;
}

void LinkKeeper::miss_round() {
  ++missed_;
  ++total_missed_;
  controller_.fail_round("link_down", reason_);
}

void LinkKeeper::finish() {
  if (!down_) return;
  total_down_ += Clock::now() - began_;
  record_outage(local_time_now_ms());
  down_ = false;
}

void LinkKeeper::record_outage(const std::string& ended) {
  // Without a history store or a run being recorded, the outage still counts in the totals but
  // leaves no row.
  if (history_ == nullptr || !history_->recording_run()) return;
  history_->record_outage(OutageRow{0, began_text_, ended, cause_, missed_, {}});
}

std::string LinkKeeper::summary() const {
  return "link down " + std::to_string(outages_) + " time(s) for " + seconds_text(total_down_) +
         " in all, " + std::to_string(total_missed_) + " round(s) missed";
}

}  // namespace bench_host
