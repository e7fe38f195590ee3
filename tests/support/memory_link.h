// A serial line in memory: keeps every frame sent, hands out the bytes a test
// queued or scheduled, and counts what the device did to the line. Its clock
// stands still unless a test moves it or a receive waits: the times of
// arrivals and every deadline are then the test's own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/spdevice.h"
#include "serial_link.h"

class MemoryLink : public SerialLink {
 public:
  // Every frame passed to send, in order (refused frames are not kept).
  std::vector<std::vector<uint8_t>> sent;
  // Bytes that have arrived and that receive hands out, oldest first.
  std::deque<uint8_t> incoming;
  // Bytes that arrive later, in time order: receive hands each out once its
  // wait reaches the arrival time, moving the clock there.
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> scheduled;
  // The line's clock.
  Clock::time_point clock = Clock::time_point(std::chrono::hours(1));

  // Current parity and every parity set_parity was given, in order.
  EnumParity parity = ParityNone;
  std::vector<EnumParity> parity_changes;

  int open_count = 0;
  int close_count = 0;
  int discard_count = 0;
  int receive_count = 0;

  // Faults to play: open fails with `open_error`; send and receive fail.
  bool fail_open = false;
  std::string open_error = "memory link refused to open";
  bool refuse_send = false;
  bool fail_receive = false;
  // When true the line behaves like a real port: send and receive fail while it
  // is closed. By default a test need not open it.
  bool require_open = false;

  // Queues bytes for receive.
  void queue(const std::vector<uint8_t>& bytes) {
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
  }
  // Bytes that arrive `after` from now.
  void schedule(Clock::duration after, const std::vector<uint8_t>& bytes) {
    const Clock::time_point at = clock + after;
    auto it = std::find_if(scheduled.begin(), scheduled.end(),
                           [&](const auto& arrival) { return arrival.first > at; });
    scheduled.insert(it, {at, bytes});
  }
  void advance(Clock::duration by) { clock += by; }
  Clock::time_point now() const override { return clock; }

  bool open(std::string& error) override {
    if (fail_open) {
      error = open_error;
      return false;
    }
    ++open_count;
    open_ = true;
    return true;
  }

  void close() override {
    ++close_count;
    open_ = false;
  }

  bool is_open() const override { return open_; }

  bool send(const unsigned char* bytes, std::size_t length) override {
    if (refuse_send || (require_open && !open_)) return false;
    sent.emplace_back(bytes, bytes + length);
    return true;
  }

  bool set_parity(EnumParity new_parity) override {
    if (require_open && !open_) return false;
    parity = new_parity;
    parity_changes.push_back(new_parity);
    return true;
  }

  void discard_input() override {
    ++discard_count;
    incoming.clear();
  }

  long receive(unsigned char* buffer, std::size_t capacity,
               std::chrono::microseconds wait) override {
    ++receive_count;
    if (fail_receive || (require_open && !open_)) return -1;
    if (incoming.empty()) {
      const Clock::time_point until = clock + std::max(wait, std::chrono::microseconds::zero());
      if (!scheduled.empty() && scheduled.front().first <= until) {
        clock = std::max(clock, scheduled.front().first);
        queue(scheduled.front().second);
        scheduled.pop_front();
      } else {
        clock = until;
      }
    }
    const std::size_t n = std::min(capacity, incoming.size());
    std::copy_n(incoming.begin(), n, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<long>(n);
  }

 private:
  bool open_ = false;
};
