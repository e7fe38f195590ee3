// Whole meter rounds over a line that misbehaves, on the line's own clock:
// a meter on a memory line answers every request at wire speed, one request
// at a time, and the host loop is the runtime's line pump, as in pmx-host
// (read with a wait up to the master's next deadline, hand the bytes over,
// tick). Whatever the line does, every record published is one meter round,
// each broken round ends in exactly one fault, and the rounds after it are
// exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "line_pump.h"
#include "meter_fixture.h"
#include "test_device.h"

namespace {

using testing_support::capture_lines;
using testing_support::MeterFixture;
using Clock = SPModbus::Clock;
using std::chrono::milliseconds;

constexpr auto kResponseTimeout = milliseconds(1000);
// 9600 baud, 8N1: ten bits a character.
constexpr auto kCharacter = std::chrono::microseconds(1042);
constexpr auto kTurnaround = milliseconds(5);
constexpr int kHostRounds = 9;
constexpr int kFaultRound = 2;

Clock::duration wire(std::size_t bytes) {
  return kCharacter * static_cast<long>(bytes);
}

// Every register of meter round k holds this value.
uint16_t round_value(int k) {
  return static_cast<uint16_t>(0x1200 + k);
}

// The meter round a record holds: every register of the record must hold the
// same round's value (the CT ratio is 1), otherwise -1.
int meter_round_of(const std::vector<uint8_t>& record) {
  constexpr std::size_t kFirst = 4;  // after the data identifier
  constexpr std::size_t kEnd = 112;  // up to the round time
  if (record.size() != 119) return -1;
  const int value = record[kFirst] | record[kFirst + 1] << 8;
  for (std::size_t i = kFirst; i < kEnd; i += 2)
    if ((record[i] | record[i + 1] << 8) != value) return -1;
  return value - 0x1200;
}

struct Fault {
  enum Kind { none, late, frozen, noise_after, noise_before, trailing, trickle } kind;
  uint16_t block = 7;   // late, frozen: the block of the fault round it hits
  int timeouts = 0;     // late: by this many response time-outs; frozen: for this many
  bool bursts = false;  // replies handed over as a UART's receive FIFO does
  // trailing: 1 to 8 zero bytes right after every reply (1 more each time)
  // trickle: every reply one byte at a time, this far apart
  milliseconds per_byte{0};
};

// Noise that starts like an answer: our slave, function 3, eight bytes (the
// shape of the first block's answer), then garbage and no valid CRC.
const std::vector<uint8_t> kNoise{0x01, 0x03, 0x08, 0x5A, 0xA5};

// A meter answering each request in turn, one reply at a time, each after the
// request has crossed the wire and a turnaround, keeping at least 3.5
// characters between its frames. Its round advances at each request for
// register 7.
class LineMeter {
 public:
  LineMeter(MemoryLink& link, Fault fault) : link_(link), fault_(fault) {}

  // Schedules the answers to the requests sent since the last call. Requests
  // leave at the line's current time: the clock moves only in receive.
  void serve() {
    while (served_ < link_.sent.size()) answer(link_.sent[served_++], link_.clock);
  }

  int round() const { return round_; }

 private:
  void answer(const std::vector<uint8_t>& request, Clock::time_point sent) {
    const auto first = static_cast<uint16_t>(request.at(2) << 8 | request.at(3));
    const auto count = static_cast<uint16_t>(request.at(4) << 8 | request.at(5));
    const Clock::time_point heard = sent + wire(request.size());
    if (first == 7) ++round_;
    const bool hit = round_ == kFaultRound && first == fault_.block;

    Clock::time_point start = std::max(heard, free_from_) + kTurnaround;
    if (hit && fault_.kind == Fault::frozen) thaw_at_ = heard + fault_.timeouts * kResponseTimeout;
    // Requests heard while frozen wait; the backlog is answered after the thaw.
    if (heard < thaw_at_) start = std::max(start, thaw_at_);
    if (hit && fault_.kind == Fault::late) start += fault_.timeouts * kResponseTimeout;
    if (fault_.kind == Fault::noise_before) {
      start += wire(kNoise.size());
      link_.schedule(start - link_.clock, kNoise);
      start += milliseconds(5);  // more than 3.5 characters
    }
    const std::vector<uint8_t> reply =
        rtu::read_response(1, std::vector<uint16_t>(count, round_value(round_)));
    Clock::time_point done = start + wire(reply.size());
    if (fault_.kind == Fault::trailing) {
      std::vector<uint8_t> padded = reply;
      padded.insert(padded.end(), 1 + replies_++ % 8, 0x00);
      done = start + wire(padded.size());
      link_.schedule(done - link_.clock, padded);
    } else if (fault_.kind == Fault::trickle) {
      for (std::size_t i = 0; i < reply.size(); ++i)
        link_.schedule(start + fault_.per_byte * static_cast<int>(i) - link_.clock, {reply[i]});
      done = start + fault_.per_byte * static_cast<int>(reply.size());
    } else if (fault_.bursts) {
      schedule_in_bursts(reply, start, done);
    } else {
      link_.schedule(done - link_.clock, reply);
    }
    free_from_ = done;
    if (fault_.kind == Fault::noise_after) {
      const Clock::time_point noise_done = done + milliseconds(2) + wire(kNoise.size());
      link_.schedule(noise_done - link_.clock, kNoise);
      free_from_ = noise_done;
    }
  }

  // As a 16550 UART at its usual receive trigger hands bytes over: eight at a
  // time as they fill its FIFO, and the last few once the line has been idle
  // for four characters. Reads come further apart than 3.5 characters with no
  // silence on the wire.
  void schedule_in_bursts(const std::vector<uint8_t>& frame, Clock::time_point start,
                          Clock::time_point done) {
    constexpr std::size_t kTrigger = 8;
    for (std::size_t i = 0; i < frame.size(); i += kTrigger) {
      const std::size_t n = std::min(kTrigger, frame.size() - i);
      const bool last = i + n == frame.size();
      const Clock::time_point at = last ? done + 4 * kCharacter : start + wire(i + n);
      const auto first = frame.begin() + static_cast<std::ptrdiff_t>(i);
      link_.schedule(at - link_.clock,
                     std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(n)));
    }
  }

  MemoryLink& link_;
  Fault fault_;
  std::size_t served_ = 0;
  int round_ = 0;
  int replies_ = 0;
  Clock::time_point free_from_{};
  Clock::time_point thaw_at_{};
};

struct Row {
  std::string name;
  Fault fault;
  // Faults that ended broken rounds, in order; the other rounds publish.
  std::vector<LinkFault> broken;
  // Frames dropped without ending anything (noise, drained).
  int dropped = 0;
};

struct HostRound {
  bool published = false;
  std::vector<LinkFault> ending_faults;  // link errors that end a transaction
  int dropped_frames = 0;                // frames only dropped
  int on_error_lines = 0;
};

class LineFaultRounds : public MeterFixture, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    MeterFixture::SetUp();
    // Readings never age: the memory clock is not the device's.
    device->set_monotonic_clock([] { return std::chrono::steady_clock::time_point{}; });
    ASSERT_TRUE(init(R"({"modbusSetting": {"response_timeout_ms": 1000}})"));
    controller->clear();
  }

  // One round as pmx-host runs it with --interval 0: it ends when the record
  // is published or when no request is outstanding or held any more.
  HostRound host_round(LineMeter& meter) {
    HostRound round;
    const std::size_t published = controller->send_sp_calls.size();
    const std::size_t errors = controller->link_error_calls.size();
    const std::vector<std::string> lines = capture_lines([&] {
      device->RefreshStatus();
      LinePump pump(*device, *link);
      pump.pump(Clock::time_point::max(), [&] {
        meter.serve();
        return controller->send_sp_calls.size() > published;
      });
    });
    round.published = controller->send_sp_calls.size() > published;
    for (std::size_t i = errors; i < controller->link_error_calls.size(); ++i) {
      const LinkFault kind = controller->link_error_calls[i].kind;
      if (ends_transaction(kind))
        round.ending_faults.push_back(kind);
      else
        ++round.dropped_frames;
    }
    round.on_error_lines =
        static_cast<int>(std::count(lines.begin(), lines.end(), "SPModbus get error"));
    return round;
  }
};

TEST_P(LineFaultRounds, PublishOnlyWholeRoundsAndCountEachBrokenOneOnce) {
  const Row& row = GetParam();
  LineMeter meter(*link, row.fault);
  std::vector<HostRound> rounds;
  for (int i = 0; i < kHostRounds; ++i) rounds.push_back(host_round(meter));

  std::vector<LinkFault> broken;
  int dropped = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("host round " + std::to_string(i + 1));
    const HostRound& r = rounds[i];
    dropped += r.dropped_frames;
    if (r.published) {
      EXPECT_TRUE(r.ending_faults.empty());
      EXPECT_EQ(r.on_error_lines, 0);
    } else {
      ASSERT_EQ(r.ending_faults.size(), 1u) << "a broken round ends in exactly one fault";
      EXPECT_EQ(r.on_error_lines, 1);
      broken.push_back(r.ending_faults[0]);
    }
  }
  EXPECT_EQ(broken, row.broken);
  EXPECT_EQ(dropped, row.dropped);
  EXPECT_TRUE(rounds.back().published) << "the run ends with a whole round";

  // Every record published holds one meter round, rounds only move forward,
  // the last is the meter's current round, and history keeps exactly these.
  ASSERT_EQ(controller->send_sp_calls.size(), kHostRounds - row.broken.size());
  ASSERT_EQ(controller->history_calls.size(), controller->send_sp_calls.size());
  int last = 0;
  for (std::size_t i = 0; i < controller->send_sp_calls.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const int k = meter_round_of(controller->send_sp_calls[i].bytes);
    EXPECT_GT(k, last) << "a record mixing meter rounds reads -1";
    last = k;
    EXPECT_EQ(controller->history_calls[i].bytes, controller->send_sp_calls[i].bytes);
  }
  EXPECT_EQ(last, meter.round());
}

std::vector<Row> rows() {
  std::vector<Row> out;
  const uint16_t blocks[] = {7, 366, 4096, 4144, 4192};
  for (uint16_t block : blocks) {
    const std::string at = "_at_" + std::to_string(block);
    out.push_back({"late_1T" + at, {Fault::late, block, 1}, {LinkFault::timeout}, 1});
    // The late reply meets the next round's first request. Its byte count
    // tells it apart, and it is dropped as late, unless it is the first
    // block's own: then nothing can, it is taken, and the round is refused
    // at the next block.
    const std::vector<LinkFault> late_2T =
        block == 7 ? std::vector<LinkFault>{LinkFault::timeout, LinkFault::bad_length}
                   : std::vector<LinkFault>{LinkFault::timeout};
    out.push_back({"late_2T" + at, {Fault::late, block, 2}, late_2T, 1});
    out.push_back(
        {"late_3T" + at, {Fault::late, block, 3}, {LinkFault::timeout, LinkFault::timeout}, 2});
    out.push_back({"frozen_5T" + at,
                   {Fault::frozen, block, 5},
                   {LinkFault::timeout, LinkFault::timeout, LinkFault::timeout},
                   3});
  }
  out.push_back({"uart_bursts", {Fault::none, 7, 0, true}, {}, 0});
  // The late reply, in bursts, is still one frame: dropped once as late.
  out.push_back(
      {"late_2T_at_366_in_uart_bursts", {Fault::late, 366, 2, true}, {LinkFault::timeout}, 1});
  out.push_back({"noise_before_every_reply_in_uart_bursts",
                 {Fault::noise_before, 7, 0, true},
                 {},
                 5 * kHostRounds});
  out.push_back({"noise_after_every_reply", {Fault::noise_after}, {}, 5 * kHostRounds - 1});
  // Each reply's tail is reported once, when the line falls silent; the last
  // one's after the run.
  out.push_back(
      {"trailing_1_to_8_bytes_after_every_reply", {Fault::trailing}, {}, 5 * kHostRounds - 1});
  out.push_back({"trickle_6ms_a_byte", {Fault::trickle, 7, 0, false, milliseconds(6)}, {}, 0});
  out.push_back({"noise_before_every_reply", {Fault::noise_before}, {}, 5 * kHostRounds});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFaultRounds, testing::ValuesIn(rows()),
                         testing_support::RowName{});

}  // namespace
