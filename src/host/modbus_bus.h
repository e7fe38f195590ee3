// Several Modbus masters on one line: the bus gives the wire to one request at
// a time and hands what arrives to the master whose request is outstanding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/spmodbus.h"
#include "line_pump.h"
#include "serial_link.h"

// Response times on a bounded scale: buckets 1 % wide from 10 us up, so that a
// run of any length keeps the same few kilobytes and every percentile is
// within 1 % of the true one. The longest time is kept exactly.
class FrameObserver;

class ResponseTimes {
 public:
  using Duration = std::chrono::microseconds;

  void add(Duration time);
  std::size_t count() const { return count_; }
  // The time below which `fraction` (0..1) of the samples lie: the upper edge
  // of the bucket holding that sample, never above the longest. Zero with no
  // samples.
  Duration percentile(double fraction) const;
  Duration longest() const { return longest_; }

 private:
  std::vector<std::uint32_t> buckets_;
  std::size_t count_ = 0;
  Duration longest_{0};
};

// What one master did on the bus.
struct BusLedger {
  long requests = 0;          // requests written
  long replies = 0;           // responses handed to process_payload
  long characters_sent = 0;   // request bytes written
  long characters_heard = 0;  // bytes received while the master had the line
  // From the end of a request on the wire (the write's return plus its wire
  // time at the line's speed) to the arrival of the reply's last byte.
  ResponseTimes response_times;
};

// The rules of the wire:
//  - A master gets the line only when the master before it has no request
//    outstanding or held; then its requests go out as it makes them, back to
//    back (a meter's round is one snapshot).
//  - Before a request to another slave, the inter-frame silence after the
//    last byte on the wire (a reply, or the request before) is kept.
//  - After a transaction that ended in a fault, or stray bytes, the line is
//    held for the faulting master's quiet period for every master. The silence
//    counts from the last byte on the wire, so a slave that answers nothing
//    costs its time-out and no more.
//  - What arrives goes to the master that had the line last; a master that
//    has not got the line cannot write (its send is refused).
// The bus runs on the caller's thread; masters must stay attached for its
// life, and their links stop working once it is gone.
class ModbusBus {
 public:
  using Clock = SPModbus::Clock;
  using End = LinePump::End;

  // The bus over `line`, which need not be open yet.
  explicit ModbusBus(std::shared_ptr<SerialLink> line);
  ~ModbusBus();
  ModbusBus(const ModbusBus&) = delete;
  ModbusBus& operator=(const ModbusBus&) = delete;

  // The line's speed and framing, for wire times and utilisation (for a
  // gateway, the speed of the serial line behind it).
  void set_line_speed(int baud_rate, EnumParity parity, int stop_bits);
  // The time one character takes on the wire.
  std::chrono::nanoseconds character_time() const { return character_time_; }

  // Puts `master` on the bus: from now on its link is its port on the bus.
  // A master already attached keeps its port.
  void attach(SPModbus& master);

  // Every master on the bus, now and later, tells `observer` (null: no one)
  // of each frame it sends and receives, with its verdict. The observer must
  // outlive the bus.
  void observe_frames(FrameObserver* observer);

  // Runs between each wait on the line and the hand-over of what arrived, with
  // what receive returned (-1 when the line failed). It may throw.
  void set_wait_observer(std::function<void(long received)> observer) {
    pump_.set_wait_observer(std::move(observer));
  }

  // Gives `master` the line once the rules above allow it, pumping the line
  // for the master that had it meanwhile; then runs `start` (which asks
  // `master` for its first request) and pumps until `master` has no request
  // outstanding or held, `done` (when given, asked before each turn) holds,
  // `until` passes, or the line fails. End::until without `start` run when
  // the line did not come free in time.
  End transact(SPModbus& master, const std::function<void()>& start, Clock::time_point until,
               const std::function<bool()>& done = {});

  // From when `master` may have the line, on the line's clock (a time in the
  // past when it may have it now).
  Clock::time_point free_at(const SPModbus& master) const;

  // One turn of the pump for the master that has the line (see
  // LinePump::turn); what arrives before anyone asked for the line is
  // dropped. Returns the bytes received, or -1 when the line failed.
  long turn(Clock::time_point until);

  // The line after a transaction of `master`, the one rule for every command:
  // pumps until the line has been silent for longer than a frame silence (a
  // line that never falls silent is left after a response time-out), so what
  // the last frame brought with it (a reply's tail, a frame drained after a
  // fault) is judged within the transaction; then the master tells what it
  // still holds. False when the line failed meanwhile.
  bool settle(SPModbus& master);

  // What `master` did since it was attached; null when it never was.
  const BusLedger* ledger(const SPModbus& master) const;
  // The share of the wall time since the bus was made that frames took on the
  // wire, at the line speed given (0..1, more when the link is faster than
  // that speed).
  double utilisation() const;

  SerialLink& line() { return *line_; }

 private:
  class Port;
  struct Seat {
    SPModbus* master;
    std::shared_ptr<Port> port;
    BusLedger ledger;
  };

  Seat* seat_of(const SPModbus& master);
  const Seat* seat_of(const SPModbus& master) const;
  bool port_send(Seat& seat, const unsigned char* bytes, std::size_t length);
  long port_receive(Seat& seat, unsigned char* buffer, std::size_t capacity,
                    std::chrono::microseconds wait);
  void heard(Seat& seat, long received, Clock::time_point arrived);
  Clock::duration wire_time(std::size_t characters) const;

  std::shared_ptr<SerialLink> line_;
  std::vector<std::unique_ptr<Seat>> seats_;
  Seat* owner_ = nullptr;
  FrameObserver* frame_observer_ = nullptr;
  LinePump pump_;

  std::chrono::nanoseconds character_time_{};
  std::chrono::microseconds frame_silence_{};
  // The last byte on the wire either way, and the end of the request
  // outstanding on it.
  bool any_activity_ = false;
  Clock::time_point last_activity_{};
  Clock::time_point request_end_{};
  bool request_open_ = false;
  Clock::time_point made_;
  long characters_ = 0;
  // The hand-over under way: whether a request was open, and its end.
  bool handover_awaited_ = false;
  Clock::time_point handover_request_end_{};
  Clock::time_point handover_arrived_{};
};

// A read the host makes on the bus for itself, on no device's behalf: it
// publishes nothing, reports no fault and writes nothing; it only tells
// whether the slave answered. Used to ask a meter that stopped answering
// whether it is back, without its device seeing any of it.
class BusProbe final : public SPModbus {
 public:
  // Takes the transport settings ("modbusSetting") of a device's settings:
  // the same slave, time-out and quiet period. False as InitSetting.
  bool configure(const Json::Value& settings) { return SPModbus::InitSetting(settings); }
  // Asks for `count` registers from `first`; answered() tells the outcome once
  // the transaction has ended.
  bool read(int first, int count) {
    answered_ = false;
    return modbus_read_registers(first, count);
  }
  bool answered() const { return answered_; }

  int process_payload(tab_type, unsigned long) override {
    answered_ = true;
    return 0;
  }
  int on_error() override { return 0; }

 private:
  bool answered_ = false;
};
