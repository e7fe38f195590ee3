/*
 * Drives a master from a link: turn does one bounded wait, hand-over and clock tick, and pump
 * repeats it, testing its stop conditions before each round.
 */
#include "line_pump.h"

#include <algorithm>

long LinePump::turn(Clock::time_point until) {
  const Clock::time_point now = link_.now();
  Clock::time_point due = until;
  Clock::time_point deadline;
  if (master_ != nullptr && master_->response_deadline(deadline)) due = std::min(due, deadline);
  // A deadline already passed gives a zero wait; one 200 ms away is cut to 50.
  const Clock::duration left =
      std::clamp<Clock::duration>(due - now, Clock::duration::zero(), kLongestWait);
  // Rounding up keeps a wait of under a microsecond from becoming zero and spinning the loop.
  const long n =
      link_.receive(buffer_, sizeof buffer_, std::chrono::ceil<std::chrono::microseconds>(left));
  if (observer_) observer_(n);
  if (n < 0 || master_ == nullptr) return n;
  if (n > 0) {
    if (before_) before_(n, link_.now());
    // Through the device's slot, as the host hands bytes over; the reply may
    // send the next request from inside.
    const int responses = master_->process(buffer_, static_cast<unsigned long>(n));
    if (after_) after_(responses);
  }
  // Comes after the hand-over, so a reply read in this turn is taken before its deadline is
  // judged.
  master_->check_response_timeout(link_.now());
  return n;
}

LinePump::End LinePump::pump(Clock::time_point until, const std::function<bool()>& done) {
  for (;;) {
    if (done && done()) return End::done;
    if (master_ == nullptr || !master_->transaction_pending()) return End::idle;
    if (link_.now() >= until) return End::until;
    if (turn(until) < 0) return End::line_failed;
  }
}

LinePump::End LinePump::read_registers(int first, int count, Clock::time_point until) {
  if (master_ != nullptr) master_->modbus_read_registers(first, count);
  return pump(until);
}
