// The host loop: moves what a link receives into the master reading it and
// ticks the master's clock, so that a request ends in its reply, a fault or a
// deadline. Tools, benchmarks and tests all drive a master through it, alone
// or on a bus, which hands it the master that has the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "host/spmodbus.h"
#include "serial_link.h"

class LinePump {
 public:
  using Clock = SPModbus::Clock;
  // The longest single wait on the line, so that a caller's stop condition
  // and the master's deadlines are seen promptly.
  static constexpr std::chrono::milliseconds kLongestWait{50};

  enum class End {
    idle,         // the master has no request outstanding or held any more
    done,         // the caller's condition holds
    until,        // the time given has passed
    line_failed,  // the line failed: the link's failure() says why
  };

  // Pumps `link` into `master`; both must outlive the pump.
  LinePump(SPModbus& master, SerialLink& link) : master_(&master), link_(link) {}
  // Pumps `link` into no master until one is given.
  explicit LinePump(SerialLink& link) : link_(link) {}

  // The master that gets what arrives from now on (null: what arrives is read
  // and dropped).
  void set_master(SPModbus* master) { master_ = master; }

  // Runs between each wait on the line and the hand-over of what arrived,
  // with what receive returned (-1 when the line failed). It may throw.
  void set_wait_observer(std::function<void(long received)> observer) {
    observer_ = std::move(observer);
  }
  // Runs around each hand-over of bytes to the master: before it with the
  // bytes received and their arrival, after it with the responses taken.
  void set_handover_hooks(std::function<void(long received, Clock::time_point arrived)> before,
                          std::function<void(int responses)> after) {
    before_ = std::move(before);
    after_ = std::move(after);
  }

  // One turn of the loop: waits on the line until bytes arrive, but no later
  // than `until`, the master's next deadline or kLongestWait from now; hands
  // what arrived to the master; then ticks the master's clock. Returns the
  // bytes received, or -1 when the line failed (nothing is ticked then).
  long turn(Clock::time_point until);

  // Turns until the master has no request outstanding or held, `done` (when
  // given, asked before each turn) holds, `until` passes on the line's clock,
  // or the line fails.
  End pump(Clock::time_point until, const std::function<bool()>& done = {});

  // Asks the master to read `count` registers from `first` and pumps until
  // that transaction ends (see pump). The request refused outright (a count or
  // range out of bounds) ends at once as idle.
  End read_registers(int first, int count, Clock::time_point until);

 private:
  SPModbus* master_ = nullptr;
  SerialLink& link_;
  std::function<void(long)> observer_;
  std::function<void(long, Clock::time_point)> before_;
  std::function<void(int)> after_;
  unsigned char buffer_[512];
};
