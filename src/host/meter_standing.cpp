/*
 * Counts an online meter's unanswered rounds in a row and, once it is offline, spaces its probes
 * ever further apart until one is answered.
 */
#include "meter_standing.h"

#include <algorithm>

bool MeterStanding::round_ended(bool answered, Clock::time_point now) {
  if (offline_) return false;
  failed_in_row_ = answered ? 0 : failed_in_row_ + 1;
  if (!may_go_offline_ || failed_in_row_ < offline_after_) return false;
  offline_ = true;
  offline_since_ = now;
  backoff_ = first_backoff_;
  next_probe_ = now + backoff_;
  ++times_offline_;
  return true;
}

bool MeterStanding::probe_ended(bool answered, Clock::time_point now) {
  if (!offline_) return false;
  ++probes_;
  if (answered) {
    offline_ = false;
    failed_in_row_ = 0;
    last_period_ = now - offline_since_;
    total_offline_ += last_period_;
    return true;
  }
  // With a first back-off of 10 s and a longest of 60 s, the waits run 10, 20, 40, 60, 60.
  backoff_ = std::min(backoff_ * 2, longest_backoff_);
  next_probe_ = now + backoff_;
  return false;
}
