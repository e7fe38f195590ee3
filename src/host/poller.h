// The cycle of the meters on one bus: each meter's round in turn, paced by
// the interval; each meter's standing (online, offline, probed on a back-off);
// the line kept up (opened again after it failed); and what each meter did on
// the line. Everything runs on the line's clock, so a memory line with a
// clock of its own drives it in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/link_fault.h"
#include "host/spmodbus.h"
#include "meter_standing.h"
#include "modbus_bus.h"

// What the poller asks of each meter's device.
class PolledMeter {
 public:
  virtual ~PolledMeter() = default;
  virtual SPModbus& master() = 0;
  // Asks the master for the round's first request.
  virtual void start_round() = 0;
  // The round has all it needs (its record is published).
  virtual bool round_done() const = 0;
};

struct PollerSettings {
  using Clock = SPModbus::Clock;
  // Rounds per meter; 0 until stopped.
  int rounds = 0;
  Clock::duration interval{};
  // Rounds in a row without an answer that take a meter offline; a meter alone
  // on its line never goes offline.
  int offline_after = 3;
  Clock::duration first_backoff = std::chrono::seconds(10);
  Clock::duration longest_backoff = std::chrono::seconds(300);
  // Without it a failed line ends the run (Poller::run throws LineFailed).
  bool reconnect = false;
  Clock::duration first_retry = std::chrono::milliseconds(500);
  Clock::duration longest_retry = std::chrono::seconds(30);
  // What a probe asks for: what every round asks first.
  int probe_first = 7;
  int probe_count = 4;
  // How the poller waits while the line is down (a real sleep by default; a
  // test moves its clock instead).
  std::function<void(Clock::duration)> sleep;
};

// The line failed and the poller does not reconnect. what() is the line's
// own account of the failure, empty when it has none.
class LineFailed : public std::runtime_error {
 public:
  explicit LineFailed(const std::string& failure) : std::runtime_error(failure) {}
};

// How a meter's round ended on the line.
struct RoundEnd {
  bool completed = false;  // the meter's round_done held
  bool answered = false;   // a reply or an exception reply came from its address
  bool line_lost = false;  // the line failed (or was down): lost, not the meter's
  // Why an answered round did not complete: "the read of 2 registers at 4144
  // (exception 2)"; empty otherwise.
  std::string refusal;
};

// Everything the poller tells its caller, in order. Each call may throw; the
// poller is then left as it stood.
class PollerObserver {
 public:
  using Clock = SPModbus::Clock;
  virtual ~PollerObserver() = default;
  virtual bool stop_requested() { return false; }
  // A meter's round begins (`cycle` counts from 1); its device is asked next.
  virtual void round_begins(std::size_t /*meter*/, int /*cycle*/) {}
  // The round ended; `end.line_lost` with `line_reason` the line's current
  // reason when the line took it.
  virtual void round_ends(std::size_t /*meter*/, const RoundEnd& /*end*/,
                          const std::string& /*line_reason*/) {}
  // A stop request cut the round short.
  virtual void round_interrupted(std::size_t /*meter*/) {}
  // The meter answers, but refuses for `reason` (said again when it changes).
  virtual void refusing(std::size_t /*meter*/, const std::string& /*reason*/) {}
  // The meter went offline after `silent_rounds`; probed in `backoff`.
  virtual void went_offline(std::size_t /*meter*/, int /*silent_rounds*/,
                            Clock::duration /*backoff*/) {}
  // A probe ended: answered (`offline_for` the period just ended) or not (the
  // next in `backoff`).
  virtual void probe_ended(std::size_t /*meter*/, bool /*answered*/,
                           Clock::duration /*offline_for*/, Clock::duration /*backoff*/) {}
  // The line went down; the next attempt to open it in `retry`.
  virtual void line_down(const std::string& /*reason*/, Clock::duration /*retry*/) {}
  // An attempt to open it again failed.
  virtual void line_still_down(const std::string& /*reason*/, Clock::duration /*retry*/) {}
  // The line is back after `down_for`; `missed[i]` rounds of meter i were lost.
  virtual void line_back(Clock::duration /*down_for*/, const std::vector<int>& /*missed*/) {}
};

// What one meter did on the bus: its own requests and answers, by kind.
struct MeterLedger {
  const BusLedger* device = nullptr;  // the meter's own traffic
  const BusLedger* probe = nullptr;   // its probes'
  long data_replies = 0;
  long exception_replies = 0;
  long bad_length_replies = 0;  // our slave's answer with another byte count
  long answers() const { return data_replies + exception_replies + bad_length_replies; }
  long probes_answered = 0;
};

class Poller {
 public:
  using Clock = SPModbus::Clock;

  // Polls `meters` on `bus` (whose line is the meters' line); the observer,
  // the bus and the meters must outlive the poller.
  Poller(ModbusBus& bus, std::vector<PolledMeter*> meters, PollerSettings settings,
         PollerObserver& observer);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The probes read with each meter's transport settings (false when refused).
  bool configure_probe(std::size_t meter, const Json::Value& settings);

  // The meter's master reported `kind` with `detail`: the poller learns from
  // it whether the meter answered. The caller's controller passes each fault on.
  void heard(std::size_t meter, LinkFault kind, const std::string& detail);

  // The line could not be opened at the start: the run begins with it down.
  void start_down(const std::string& reason);

  // Runs the cycles until the rounds are done or a stop is requested. Throws
  // LineFailed when the line fails without reconnecting, and whatever the
  // observer or the bus's wait observer throws.
  void run();

  // At the end of a run: closes a line outage still going (line_back is not
  // called); true when there was one.
  bool finish();

  bool line_up() const { return !down_; }
  // Why the line went down, and why it is still down.
  const std::string& line_cause() const { return cause_; }
  const std::string& line_reason() const { return reason_; }
  int outages() const { return outages_; }
  // Time the line was down, in outages that ended.
  Clock::duration time_down() const { return total_down_; }
  // Rounds of `meter` lost to the line, in all and in the current outage.
  int rounds_missed(std::size_t meter) const;
  std::vector<int> missed_in_outage() const;

  const MeterStanding& standing(std::size_t meter) const;
  MeterLedger ledger(std::size_t meter) const;
  // Rounds skipped while offline in the current (or last) offline period.
  int skipped_this_period(std::size_t meter) const;

 private:
  struct Seat;

  Clock::time_point now() const { return bus_.line().now(); }
  void take_round(Seat& seat, int cycle);
  void miss_round(Seat& seat, int cycle);
  void run_due_probes();
  void probe(Seat& seat);
  void lose_line(const std::string& reason);
  bool restore_line();
  // Reads the line until it has been silent for a frame's silence, so that a
  // reply's tail is judged within its round.
  void settle(Seat& seat);
  void wait_until(Clock::time_point until);
  bool stopping() { return observer_.stop_requested(); }

  ModbusBus& bus_;
  PollerSettings settings_;
  PollerObserver& observer_;
  std::vector<std::unique_ptr<Seat>> seats_;

  bool down_ = false;
  std::string cause_;
  std::string reason_;
  Clock::time_point down_since_{};
  Clock::time_point next_attempt_{};
  Clock::duration retry_wait_{};
  int outages_ = 0;
  Clock::duration total_down_{};
};
