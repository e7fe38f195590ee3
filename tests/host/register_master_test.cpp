// Register transactions of the tools' engine on a memory line whose clock
// the test owns: what is taken, what is dropped as noise, what ends the
// transaction, what the observer hears, and the master's rules for lines as
// they are (late replies, a line that never falls silent, the quiet period).
#include "register_master.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <json/value.h>

#include "support/memory_link.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;
using modbus_rtu::RegisterRequest;
using modbus_rtu::ReplyFault;
using Outcome = RegisterReply::Outcome;
using Clock = SerialLink::Clock;

// 9600 baud, 8N1: 3.5 characters.
constexpr std::chrono::microseconds kSilence{3646};
constexpr std::chrono::milliseconds kTimeout{200};

RegisterRequest read_input(uint16_t first, uint16_t count) {
  RegisterRequest r;
  r.function = 0x04;
  r.first = first;
  r.count = count;
  return r;
}

RegisterRequest write_one(uint16_t address, uint16_t value) {
  RegisterRequest r;
  r.function = 0x06;
  r.first = address;
  r.values = {value};
  return r;
}

RegisterRequest write_two(uint16_t first, uint16_t a, uint16_t b) {
  RegisterRequest r;
  r.function = 0x10;
  r.first = first;
  r.values = {a, b};
  return r;
}

const std::vector<uint8_t> kInputReply = rtu::with_crc({0x01, 0x04, 0x04, 0x00, 0x01, 0xE2, 0x40});
const std::vector<uint8_t> kNoise = {0x01, 0x04, 0x04, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00};
const std::vector<uint8_t> kOtherSlave = rtu::with_crc({0x02, 0x04, 0x02, 0x00, 0x05});

struct Arrival {
  std::chrono::microseconds after;  // from the request
  std::vector<uint8_t> bytes;
};

struct Case {
  const char* name;
  RegisterRequest request;
  std::vector<Arrival> arrivals;
  Outcome outcome;
  ReplyFault fault;
  std::vector<uint16_t> registers;
  std::vector<std::string> verdicts;  // of every event after the request
};

struct Exchange {
  RegisterReply reply;
  std::vector<LineEvent> events;
  std::vector<std::vector<uint8_t>> sent;
};

struct Recorder final : FrameObserver {
  std::vector<LineEvent> events;
  void frame_seen(const LineEvent& event) override { events.push_back(event); }
};

Json::Value settings_of(std::chrono::milliseconds timeout) {
  Json::Value settings(Json::objectValue);
  settings["slave_address"] = 1;
  settings["response_timeout_ms"] = static_cast<Json::Int64>(timeout.count());
  settings["baud_rate"] = 9600;
  return settings;
}

// A master on a bus over a memory line.
struct Engine {
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  ModbusBus bus{link};
  RegisterMaster master;
  Recorder recorder;

  explicit Engine(std::chrono::milliseconds timeout = kTimeout) {
    bus.observe_frames(&recorder);
    EXPECT_TRUE(master.configure(settings_of(timeout)));
  }
  RegisterReply transact(const RegisterRequest& request) { return master.transact(bus, request); }
};

Exchange transact(const RegisterRequest& request, const std::vector<Arrival>& arrivals,
                  const std::vector<uint8_t>& stale = {}) {
  Engine engine;
  engine.link->queue(stale);
  for (const Arrival& a : arrivals) engine.link->schedule(a.after, a.bytes);
  Exchange run;
  run.reply = engine.transact(request);
  run.events = engine.recorder.events;
  run.sent = engine.link->sent;
  return run;
}

std::vector<std::string> verdicts_after_request(const std::vector<LineEvent>& events) {
  std::vector<std::string> verdicts;
  bool sent = false;
  for (const LineEvent& e : events) {
    if (sent) verdicts.push_back(frame_verdict_name(e.verdict));
    sent = sent || e.kind == LineEvent::Kind::sent;
  }
  return verdicts;
}

TEST(RegisterMaster, TakesFaultsAndTimeOuts) {
  const std::vector<uint8_t> first_half(kInputReply.begin(), kInputReply.begin() + 4);
  const std::vector<uint8_t> second_half(kInputReply.begin() + 4, kInputReply.end());
  const std::vector<uint8_t> echo = rtu::with_crc({0x01, 0x06, 0x10, 0xCC, 0x00, 0x07});
  std::vector<uint8_t> with_tail = kInputReply;
  with_tail.insert(with_tail.end(), {0x00, 0x00});
  const Case cases[] = {
      {"whole reply",
       read_input(4096, 2),
       {{2ms, kInputReply}},
       Outcome::ok,
       ReplyFault::none,
       {0x0001, 0xE240},
       {"ok"}},
      {"reply in two bursts a silence apart",
       read_input(4096, 2),
       {{2ms, first_half}, {12ms, second_half}},
       Outcome::ok,
       ReplyFault::none,
       {0x0001, 0xE240},
       {"ok"}},
      {"noise, then the reply",
       read_input(4096, 2),
       {{2ms, kNoise}, {30ms, kInputReply}},
       Outcome::ok,
       ReplyFault::none,
       {0x0001, 0xE240},
       {"crc", "ok"}},
      {"another slave, then ours",
       read_input(4096, 2),
       {{2ms, kOtherSlave}, {30ms, kInputReply}},
       Outcome::ok,
       ReplyFault::none,
       {0x0001, 0xE240},
       {"wrong_slave", "ok"}},
      {"reply with a tail",
       read_input(4096, 2),
       {{2ms, with_tail}},
       Outcome::ok,
       ReplyFault::none,
       {0x0001, 0xE240},
       {"ok", "trailing"}},
      {"exception",
       read_input(4144, 2),
       {{2ms, rtu::with_crc({0x01, 0x84, 0x02})}},
       Outcome::exception,
       ReplyFault::exception,
       {},
       {"exception"}},
      {"byte count of another read",
       read_input(4096, 2),
       {{2ms, rtu::with_crc({0x01, 0x04, 0x02, 0x00, 0x01})}},
       Outcome::fault,
       ReplyFault::bad_length,
       {},
       {"bad_length"}},
      {"write echoed",
       write_one(4300, 7),
       {{2ms, echo}},
       Outcome::ok,
       ReplyFault::none,
       {},
       {"ok"}},
      {"write echoed with another value",
       write_one(4300, 8),
       {{2ms, echo}},
       Outcome::fault,
       ReplyFault::bad_echo,
       {},
       {"bad_echo"}},
      {"write of two confirmed",
       write_two(4300, 8, 9),
       {{2ms, rtu::with_crc({0x01, 0x10, 0x10, 0xCC, 0x00, 0x02})}},
       Outcome::ok,
       ReplyFault::none,
       {},
       {"ok"}},
      {"write of two confirmed at another register",
       write_two(4300, 8, 9),
       {{2ms, rtu::with_crc({0x01, 0x10, 0x10, 0xCD, 0x00, 0x02})}},
       Outcome::fault,
       ReplyFault::bad_echo,
       {},
       {"bad_echo"}},
      {"nothing", read_input(4096, 2), {}, Outcome::timeout, ReplyFault::none, {}, {"timeout"}},
      {"only noise",
       read_input(4096, 2),
       {{2ms, kNoise}},
       Outcome::timeout,
       ReplyFault::crc,
       {},
       {"crc", "timeout"}},
      {"cut short",
       read_input(4096, 2),
       {{2ms, first_half}},
       Outcome::timeout,
       ReplyFault::none,
       {},
       {"cut_short", "timeout"}},
  };
  for (const Case& c : cases) {
    const Exchange run = transact(c.request, c.arrivals);
    ASSERT_EQ(run.sent.size(), 1u) << c.name;
    EXPECT_EQ(run.sent[0], modbus_rtu::build_register_request(c.request)) << c.name;
    EXPECT_EQ(run.reply.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.reply.fault, c.fault)
        << c.name << ": " << modbus_rtu::reply_fault_name(run.reply.fault);
    EXPECT_EQ(run.reply.registers, c.registers) << c.name;
    EXPECT_EQ(verdicts_after_request(run.events), c.verdicts) << c.name;
  }
}

// The reply handed over whole, split at every point, and one byte at a time
// (gaps shorter than the silence) gives the same reply.
TEST(RegisterMaster, ReplyDoesNotDependOnItsSplit) {
  std::vector<std::vector<Arrival>> ways{{{2ms, kInputReply}}};
  for (std::size_t cut = 1; cut < kInputReply.size(); ++cut) {
    ways.push_back({{2ms, {kInputReply.begin(), kInputReply.begin() + static_cast<long>(cut)}},
                    {3ms, {kInputReply.begin() + static_cast<long>(cut), kInputReply.end()}}});
  }
  std::vector<Arrival> bytewise;
  for (std::size_t i = 0; i < kInputReply.size(); ++i)
    bytewise.push_back({std::chrono::microseconds(2000 + 1000 * i), {kInputReply[i]}});
  ways.push_back(bytewise);
  for (std::size_t way = 0; way < ways.size(); ++way) {
    const Exchange run = transact(read_input(4096, 2), ways[way]);
    EXPECT_EQ(run.reply.outcome, Outcome::ok) << "way " << way;
    EXPECT_EQ(run.reply.registers, (std::vector<uint16_t>{0x0001, 0xE240})) << "way " << way;
    EXPECT_EQ(verdicts_after_request(run.events), std::vector<std::string>{"ok"}) << "way " << way;
  }
}

// Stale bytes on a clean line are no reason to wait: the request goes at
// once, and what was there is a frame of its own, dropped as noise.
TEST(RegisterMaster, StaleBytesBeforeTheReplyAreDroppedOnTheirOwn) {
  const Exchange run = transact(read_input(4096, 2), {{10ms, kInputReply}}, {0x01, 0x04, 0x99});
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].kind, LineEvent::Kind::sent);
  EXPECT_EQ(run.events[1].bytes, (std::vector<uint8_t>{0x01, 0x04, 0x99}));
  EXPECT_EQ(run.events[1].verdict, FrameVerdict::cut_short);
  EXPECT_EQ(run.events[2].verdict, FrameVerdict::ok);
  EXPECT_EQ(run.reply.outcome, Outcome::ok);
  EXPECT_EQ(run.reply.dropped_frames, 1);
}

TEST(RegisterMaster, RefusesARequestThatCannotGoOut) {
  Engine engine;
  EXPECT_THROW(engine.transact(read_input(0, 126)), std::invalid_argument);
  EXPECT_TRUE(engine.link->sent.empty());
}

RegisterRequest read_holding(uint16_t first, uint16_t count) {
  RegisterRequest r;
  r.first = first;
  r.count = count;
  return r;
}

std::vector<uint16_t> ramp(uint16_t first, uint16_t count) {
  std::vector<uint16_t> values;
  for (uint16_t i = 0; i < count; ++i) values.push_back(static_cast<uint16_t>(first + i));
  return values;
}

std::vector<std::string> verdicts_of(const std::vector<LineEvent>& events) {
  std::vector<std::string> verdicts;
  for (const LineEvent& e : events) verdicts.push_back(frame_verdict_name(e.verdict));
  return verdicts;
}

// A scan reads a meter's blocks one after another with a short time-out. The
// reply to one read that comes only once the next is out is told apart by its
// byte count: dropped as late, and the next read's own reply taken.
TEST(RegisterMaster, AReplyToAnEarlierTryIsDroppedAsLate) {
  constexpr auto kTry = 60ms;
  Engine engine(kTry);
  MemoryLink& line = *engine.link;
  line.schedule(10ms, rtu::read_response(1, ramp(7, 4)));
  EXPECT_EQ(engine.transact(read_holding(7, 4)).outcome, Outcome::ok);

  // The 44 registers come too late for their try: after its time-out and the
  // quiet period that follows it, while the next try awaits its reply.
  line.schedule(2 * kTry + 15ms, rtu::read_response(1, ramp(366, 44)));
  line.schedule(2 * kTry + 40ms, rtu::read_response(1, ramp(4096, 2)));
  const Clock::time_point before = line.clock;
  EXPECT_EQ(engine.transact(read_holding(366, 44)).outcome, Outcome::timeout);
  const RegisterReply next = engine.transact(read_holding(4096, 2));
  EXPECT_EQ(next.outcome, Outcome::ok);
  EXPECT_EQ(next.registers, ramp(4096, 2));
  ASSERT_EQ(line.sent.size(), 3u);
  EXPECT_EQ(
      verdicts_of(engine.recorder.events),
      (std::vector<std::string>{"request", "ok", "request", "timeout", "request", "late", "ok"}));
  // The next try waited for the quiet period after the time-out.
  EXPECT_GE(engine.recorder.events[4].at - before, 2 * kTry);
}

// A line that never falls silent (a babbling device): a read ends at its
// time-out, and the line is left after a time-out more of waiting for it to
// fall silent; the next waits the quiet period and a time-out more for the
// line to fall quiet, then goes anyway and ends at its own time-out.
TEST(RegisterMaster, ALineThatNeverFallsSilentDoesNotHoldARead) {
  struct BabblingLine : MemoryLink {
    long receive(unsigned char* buffer, std::size_t capacity,
                 std::chrono::microseconds wait) override {
      if (capacity == 0 || wait < 500us) {
        clock += wait;
        return 0;
      }
      clock += 500us;
      buffer[0] = 0x55;
      return 1;
    }
  };
  auto line = std::make_shared<BabblingLine>();
  ModbusBus bus(line);
  RegisterMaster master;
  ASSERT_TRUE(master.configure(settings_of(kTimeout)));
  const Clock::time_point start = line->clock;
  EXPECT_EQ(master.transact(bus, read_holding(7, 4)).outcome, Outcome::timeout);
  EXPECT_LE(line->clock - start, 2 * kTimeout + 1ms);
  const RegisterReply second = master.transact(bus, read_holding(7, 4));
  EXPECT_EQ(second.outcome, Outcome::timeout);
  EXPECT_EQ(line->sent.size(), 2u);
  // Quiet period, one time-out more to fall quiet, its own time-out, then
  // the wait for silence after it.
  EXPECT_LE(line->clock - start, 6 * kTimeout + 2ms);
}

// After a fault the line settles: the next request waits until the line has
// been silent for the quiet period, counted from the last stray byte.
TEST(RegisterMaster, AfterAFaultTheNextRequestWaitsForTheQuietPeriod) {
  Engine engine;
  MemoryLink& line = *engine.link;
  line.schedule(5ms, rtu::with_crc({0x01, 0x84, 0x02}));
  line.schedule(30ms, {0x01, 0x02, 0x03});  // stray bytes while the line settles
  const Clock::time_point start = line.clock;
  EXPECT_EQ(engine.transact(read_input(4144, 2)).outcome, Outcome::exception);
  line.schedule(kTimeout + 40ms, kInputReply);
  const RegisterReply next = engine.transact(read_input(4096, 2));
  EXPECT_EQ(next.outcome, Outcome::ok);
  ASSERT_EQ(line.sent.size(), 2u);
  const auto& events = engine.recorder.events;
  std::vector<std::string> verdicts = verdicts_of(events);
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{"request", "exception", "drained", "request", "ok"}));
  EXPECT_EQ(events[3].at - start, 30ms + kTimeout);
}

// A write whose reply does not echo it ends at once as bad_echo, and the line
// settles after it as after any fault.
TEST(RegisterMaster, AWriteWithABadEchoEndsAndTheLineSettles) {
  Engine engine;
  MemoryLink& line = *engine.link;
  RegisterRequest write = write_one(4300, 8);
  line.schedule(5ms, rtu::with_crc({0x01, 0x06, 0x10, 0xCC, 0x00, 0x07}));
  const Clock::time_point start = line.clock;
  const RegisterReply reply = engine.transact(write);
  EXPECT_EQ(reply.outcome, Outcome::fault);
  EXPECT_EQ(reply.fault, ReplyFault::bad_echo);
  EXPECT_NE(reply.detail.find("does not echo the write of 1 register at 4300"), std::string::npos)
      << reply.detail;
  // It ends once the line has been silent for a frame's silence after it.
  EXPECT_LE(line.clock - start, 5ms + kSilence + 1ms);

  RegisterRequest multiple;
  multiple.function = 0x10;
  multiple.first = 4300;
  multiple.values = {8, 9};
  line.schedule(kTimeout + 10ms, rtu::with_crc({0x01, 0x10, 0x10, 0xCC, 0x00, 0x02}));
  EXPECT_EQ(engine.transact(multiple).outcome, Outcome::ok);
  ASSERT_EQ(line.sent.size(), 2u);
  EXPECT_EQ(engine.recorder.events[2].at - start, 5ms + kTimeout);
}

// A reply that trickles in, a silence after each byte, is one frame from its
// first byte's time to its last's; bytes right behind it are its tail, told
// on their own.
TEST(RegisterMaster, ATrickledReplyIsOneFrameAndItsTailIsApart) {
  Engine engine;
  MemoryLink& line = *engine.link;
  const std::vector<uint8_t> reply = rtu::read_response(1, ramp(7, 4));
  for (std::size_t i = 0; i < reply.size(); ++i)
    line.schedule(10ms + std::chrono::milliseconds(5 * i), {reply[i]});  // silences between
  line.schedule(10ms + std::chrono::milliseconds(5 * (reply.size() - 1)) + 1ms, {0x00, 0x00});
  const Clock::time_point start = line.clock;
  EXPECT_EQ(engine.transact(read_holding(7, 4)).outcome, Outcome::ok);
  const auto& events = engine.recorder.events;
  ASSERT_EQ(verdicts_of(events), (std::vector<std::string>{"request", "ok", "trailing"}));
  EXPECT_EQ(events[1].bytes, reply);
  EXPECT_EQ(events[1].at - start, 10ms);
  EXPECT_EQ(events[1].last - start, 10ms + std::chrono::milliseconds(5 * (reply.size() - 1)));
  EXPECT_EQ(events[2].bytes, (std::vector<uint8_t>{0x00, 0x00}));
}

// A tail that trickles on for longer than a frame silence (a meter padding
// its replies byte by byte) is told whole, within its transaction, as under a
// polling run (Poller.AReplysLongTailIsToldWholeWithinItsRound).
TEST(RegisterMaster, AReplysLongTailIsToldWholeWithinItsTransaction) {
  std::vector<Arrival> arrivals = {{20ms, kInputReply}};
  for (int i = 1; i <= 6; ++i) arrivals.push_back({20ms + i * 2ms, {0x00}});
  const Exchange run = transact(read_input(7, 2), arrivals);
  EXPECT_EQ(run.reply.outcome, Outcome::ok);
  ASSERT_EQ(verdicts_after_request(run.events), (std::vector<std::string>{"ok", "trailing"}));
  EXPECT_EQ(run.events.back().bytes, std::vector<uint8_t>(6, 0x00));
}

}  // namespace
