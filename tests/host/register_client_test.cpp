// One register transaction on a memory line whose clock the test owns: what
// is taken, what is dropped as noise, what ends the transaction, and what a
// trace sees.
#include "register_client.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_link.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;
using modbus_rtu::RegisterRequest;
using modbus_rtu::ReplyFault;
using Outcome = RegisterReply::Outcome;

// 9600 baud, 8N1: 3.5 characters.
constexpr std::chrono::microseconds kSilence{3646};
// Time-outs run on the link's clock. The last bytes scheduled here come at 30 ms, so only a
// transaction that never gets a deciding reply reaches this limit.
constexpr std::chrono::milliseconds kTimeout{200};

// The slave is left at the request's default, which the replies starting with 0x01 rely on being
// 1.
RegisterRequest read_input(uint16_t first, uint16_t count) {
  RegisterRequest r;
  r.function = 0x04;
  r.first = first;
  r.count = count;
  return r;
}

// A write carries its data in values; count stays unset.
RegisterRequest write_one(uint16_t address, uint16_t value) {
  RegisterRequest r;
  r.function = 0x06;
  r.first = address;
  r.values = {value};
  return r;
}

// Slave 1, function 4, four data bytes, registers 0x0001 and 0xE240, then the CRC: nine bytes, the
// full answer to a read of two input registers.
const std::vector<uint8_t> kInputReply = rtu::with_crc({0x01, 0x04, 0x04, 0x00, 0x01, 0xE2, 0x40});
// The same seven bytes with zeros in place of the CRC, so the length is right and the checksum
// alone gives it away.
const std::vector<uint8_t> kNoise = {0x01, 0x04, 0x04, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00};
// Its CRC is valid, which leaves the address as the reason to drop it.
const std::vector<uint8_t> kOtherSlave = rtu::with_crc({0x02, 0x04, 0x02, 0x00, 0x05});

struct Arrival {
  std::chrono::microseconds after;  // from the request
  std::vector<uint8_t> bytes;
};

// outcome and fault are separate: a transaction can end in timeout and still carry the fault of a
// frame dropped on the way, as "only noise" does with crc.
struct Case {
  const char* name;
  RegisterRequest request;
  std::vector<Arrival> arrivals;
  Outcome outcome;
  ReplyFault fault;
  std::vector<uint16_t> registers;
  std::vector<std::string> verdicts;  // of every event after the request
};

// Copies of what a test checks, since the link and the client live only as long as transact runs.
struct Exchange {
  RegisterReply reply;
  std::vector<LineEvent> events;
  std::vector<std::vector<uint8_t>> sent;
};

// The stale bytes are queued before the client exists, so they already wait on the line when the
// request is due. The observer is set before the transaction because events before the send are
// recorded too.
Exchange transact(const RegisterRequest& request, const std::vector<Arrival>& arrivals,
                  const std::vector<uint8_t>& stale = {}) {
  MemoryLink link;
  link.queue(stale);
  for (const Arrival& a : arrivals) link.schedule(a.after, a.bytes);
  RegisterClient client(link, kTimeout, kSilence);
  Exchange run;
  client.set_observer([&](const LineEvent& e) { run.events.push_back(e); });
  run.reply = client.transact(request);
  run.sent = link.sent;
  return run;
}

// The flag is tested before it is updated, so the sent event itself is left out along with
// anything drained ahead of it. With no sent event the result is empty.
std::vector<std::string> verdicts_after_request(const std::vector<LineEvent>& events) {
  std::vector<std::string> verdicts;
  bool sent = false;
  for (const LineEvent& e : events) {
    if (sent) verdicts.push_back(e.verdict);
    sent = sent || e.kind == LineEvent::Kind::sent;
  }
  return verdicts;
}

TEST(RegisterClient, TakesFaultsAndTimeOuts) {
  const std::vector<uint8_t> first_half(kInputReply.begin(), kInputReply.begin() + 4);
  const std::vector<uint8_t> second_half(kInputReply.begin() + 4, kInputReply.end());
  // 0x10CC is 4300, so this echoes a write of 7 there and contradicts a write of 8.
  const std::vector<uint8_t> echo = rtu::with_crc({0x01, 0x06, 0x10, 0xCC, 0x00, 0x07});
  std::vector<uint8_t> with_tail = kInputReply;
  with_tail.insert(with_tail.end(), {0x00, 0x00});
  // Noise and frames of other slaves are dropped and the wait goes on; an exception, a wrong byte
  // count or a wrong echo ends the transaction with no timeout event. In the two-burst case the
  // gap is 10 ms, well over the 3.646 ms silence, yet the halves must join into one frame.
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
    // Exactly one send, so noise or a time-out must not cause a repeat; the assertion also guards
    // the index below.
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
TEST(RegisterClient, ReplyDoesNotDependOnItsSplit) {
  std::vector<std::vector<Arrival>> ways{{{2ms, kInputReply}}};
  // Cuts at 1 to 8 of the nine bytes; the second part follows 1 ms later, inside the silence.
  for (std::size_t cut = 1; cut < kInputReply.size(); ++cut) {
    ways.push_back({{2ms, {kInputReply.begin(), kInputReply.begin() + static_cast<long>(cut)}},
                    {3ms, {kInputReply.begin() + static_cast<long>(cut), kInputReply.end()}}});
  }
  // One byte each millisecond, from 2 ms to 10 ms after the request.
  std::vector<Arrival> bytewise;
  for (std::size_t i = 0; i < kInputReply.size(); ++i)
    bytewise.push_back({std::chrono::microseconds(2000 + 1000 * i), {kInputReply[i]}});
  ways.push_back(bytewise);
  for (std::size_t way = 0; way < ways.size(); ++way) {
    const Exchange run = transact(read_input(4096, 2), ways[way]);
    EXPECT_EQ(run.reply.outcome, Outcome::ok) << "way " << way;
    EXPECT_EQ(run.reply.registers, (std::vector<uint16_t>{0x0001, 0xE240})) << "way " << way;
    // A single ok also proves that no partial frame was reported along the way.
    EXPECT_EQ(verdicts_after_request(run.events), std::vector<std::string>{"ok"}) << "way " << way;
  }
}

// The stale bytes look like the start of a reply from slave 1. Joined to the real one, their byte
// count 0x99 would clash with the 4 expected, so they must be gone, and reported as drained,
// before the request is sent.
TEST(RegisterClient, DrainsStaleBytesBeforeTheRequest) {
  const Exchange run = transact(read_input(4096, 2), {{2ms, kInputReply}}, {0x01, 0x04, 0x99});
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].verdict, "drained");
  EXPECT_EQ(run.events[0].bytes, (std::vector<uint8_t>{0x01, 0x04, 0x99}));
  EXPECT_EQ(run.events[1].kind, LineEvent::Kind::sent);
  EXPECT_EQ(run.reply.outcome, Outcome::ok);
}

// A read takes at most 125 registers. The refusal has to come before anything is written, hence
// the check that the line stayed empty.
TEST(RegisterClient, RefusesARequestThatCannotGoOut) {
  MemoryLink link;
  RegisterClient client(link, kTimeout, kSilence);
  EXPECT_THROW(client.transact(read_input(0, 126)), std::invalid_argument);
  EXPECT_TRUE(link.sent.empty());
}

}  // namespace
