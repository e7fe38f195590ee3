// Several masters on one memory line through the bus: who may write when,
// who gets the bytes, how long a fault holds the line, and the ledger.
#include "modbus_bus.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/recording_master.h"
#include "modbus_rtu.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = SPModbus::Clock;

// How a slave on the wire answers a request.
enum class Answer { good, bad_crc, none };

// A memory line with slaves behind it: each request is answered by the slave
// it names, after `turnaround`, in the chunks a test asks for.
struct Wire : MemoryLink {
  struct Slave {
    Answer answer = Answer::good;
    Clock::duration turnaround = 20ms;
    // Where the reply is cut; every piece arrives at the same moment.
    std::vector<std::size_t> cuts;
  };
  std::map<uint8_t, Slave> slaves;
  std::vector<Clock::time_point> sent_at;
  std::vector<Clock::time_point> replied_at;
  // A real line's clock moves on between any two readings.
  bool clock_moves = false;

  Clock::time_point now() const override {
    if (clock_moves) const_cast<Wire*>(this)->clock += 100us;
    return clock;
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    if (!MemoryLink::send(bytes, length)) return false;
    sent_at.push_back(clock);
    const auto found = slaves.find(bytes[0]);
    if (found == slaves.end() || found->second.answer == Answer::none) return true;
    const Slave& slave = found->second;
    const uint16_t first = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    const uint16_t count = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    std::vector<uint16_t> registers;
    for (uint16_t i = 0; i < count; ++i)
      registers.push_back(static_cast<uint16_t>(bytes[0] << 8 | (first + i)));
    Bytes reply = rtu::read_response(bytes[0], registers);
    if (slave.answer == Answer::bad_crc) reply.back() ^= 0x5A;
    std::size_t from = 0;
    for (std::size_t cut : slave.cuts) {
      schedule(slave.turnaround, Bytes(reply.begin() + static_cast<std::ptrdiff_t>(from),
                                       reply.begin() + static_cast<std::ptrdiff_t>(cut)));
      from = cut;
    }
    schedule(slave.turnaround,
             Bytes(reply.begin() + static_cast<std::ptrdiff_t>(from), reply.end()));
    replied_at.push_back(clock + slave.turnaround);
    return true;
  }
};

// A master that reads `blocks` one after another from inside process_payload,
// as the meter device does.
struct ChainedMaster : RecordingMaster {
  std::vector<std::pair<int, int>> blocks;
  std::size_t next = 0;
  void begin() {
    next = 0;
    read_next();
  }
  void read_next() {
    if (next < blocks.size()) {
      const auto [first, count] = blocks[next++];
      modbus_read_registers(first, count);
    }
  }
};

struct BusBench {
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  ModbusBus bus{wire};
  std::vector<std::unique_ptr<ChainedMaster>> masters;

  ChainedMaster& add(int slave, int timeout_ms, int quiet_ms = 0) {
    auto master = std::make_unique<ChainedMaster>();
    Json::Value settings(Json::objectValue);
    settings["modbusSetting"]["slave_address"] = slave;
    settings["modbusSetting"]["response_timeout_ms"] = timeout_ms;
    if (quiet_ms > 0) settings["modbusSetting"]["quiet_period_ms"] = quiet_ms;
    EXPECT_TRUE(master->Init(controller, static_cast<unsigned>(slave), settings));
    master->blocks = {{7, 4}};
    wire->slaves[static_cast<uint8_t>(slave)];
    master->after_payload = [](RecordingMaster& m) { static_cast<ChainedMaster&>(m).read_next(); };
    bus.attach(*master);
    masters.push_back(std::move(master));
    return *masters.back();
  }

  ModbusBus::End round(ChainedMaster& master) {
    return bus.transact(
        master, [&] { master.begin(); }, wire->clock + 10s);
  }
};

const auto kSilence9600 = modbus_rtu::frame_silence(9600, 10);
// A read request's eight characters at 9600 8N1.
const Clock::duration kRequestWire = std::chrono::duration_cast<Clock::duration>(8 * 1041666ns);

TEST(ModbusBus, RepliesGoToTheMasterThatAskedWhateverTheChunking) {
  struct Case {
    std::string name;
    std::vector<std::size_t> cuts;
  };
  std::vector<Case> cases{{"whole", {}}, {"one byte at a time", {}}};
  const std::size_t reply_length = modbus_rtu::read_response_length(4);
  for (std::size_t i = 1; i < reply_length; ++i) cases[1].cuts.push_back(i);
  for (std::size_t cut = 1; cut < reply_length; ++cut)
    cases.push_back({"split at " + std::to_string(cut), {cut}});
  for (const Case& c : cases)
    for (const bool clock_moves : {false, true}) {
      SCOPED_TRACE(c.name + (clock_moves ? ", the clock moving" : ""));
      BusBench bench;
      bench.wire->clock_moves = clock_moves;
      ChainedMaster& a = bench.add(1, 200);
      ChainedMaster& b = bench.add(2, 200);
      bench.wire->slaves[1].cuts = c.cuts;
      bench.wire->slaves[2].cuts = c.cuts;
      for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(bench.round(a), ModbusBus::End::idle);
        EXPECT_EQ(bench.round(b), ModbusBus::End::idle);
      }
      ASSERT_EQ(a.payloads.size(), 2u);
      ASSERT_EQ(b.payloads.size(), 2u);
      EXPECT_EQ(a.payloads[1].registers, (std::vector<uint16_t>{0x0107, 0x0108, 0x0109, 0x010A}));
      EXPECT_EQ(b.payloads[1].registers, (std::vector<uint16_t>{0x0207, 0x0208, 0x0209, 0x020A}));
      EXPECT_TRUE(bench.controller->link_error_calls.empty());
    }
}

TEST(ModbusBus, KeepsTheWireRules) {
  struct Case {
    const char* name;
    Answer first_answer;
    int first_quiet_ms;
    // When the second slave's request may go, and no later than 1 ms after
    // it, counted from the first slave's request.
    Clock::duration earliest;
    std::optional<LinkFault> first_fault;
  };
  const Case cases[] = {
      // The inter-frame silence after the reply, no more.
      {"reply then another slave", Answer::good, 0, 20ms + kSilence9600, std::nullopt},
      // The silence since the request counts toward the quiet period.
      {"dead slave costs its time-out", Answer::none, 0, kRequestWire + 200ms, LinkFault::timeout},
      {"dead slave with a longer quiet period", Answer::none, 500, kRequestWire + 500ms,
       LinkFault::timeout},
      // A frame with a bad CRC may be noise: the time-out ends it, and the
      // quiet period counts from the frame's last byte.
      {"bad CRC holds the line for the quiet period", Answer::bad_crc, 300, 20ms + 300ms,
       LinkFault::crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusBench bench;
    ChainedMaster& a = bench.add(1, 200, c.first_quiet_ms);
    ChainedMaster& b = bench.add(2, 200);
    bench.wire->slaves[1].answer = c.first_answer;
    EXPECT_EQ(bench.round(a), ModbusBus::End::idle);
    EXPECT_EQ(bench.round(b), ModbusBus::End::idle);
    ASSERT_EQ(bench.wire->sent_at.size(), 2u);
    const Clock::duration gap = bench.wire->sent_at[1] - bench.wire->sent_at[0];
    EXPECT_GE(gap, c.earliest);
    EXPECT_LE(gap, c.earliest + 1ms);
    ASSERT_EQ(b.payloads.size(), 1u);
    if (c.first_fault) {
      ASSERT_FALSE(bench.controller->link_error_calls.empty());
      EXPECT_EQ(bench.controller->link_error_calls.back().kind, *c.first_fault);
      EXPECT_EQ(bench.controller->link_error_calls.back().device, &a);
    }
  }
}

TEST(ModbusBus, StrayBytesDuringTheQuietPeriodMoveItOn) {
  BusBench bench;
  ChainedMaster& a = bench.add(1, 200);
  ChainedMaster& b = bench.add(2, 200);
  bench.wire->slaves[1].answer = Answer::none;
  EXPECT_EQ(bench.round(a), ModbusBus::End::idle);
  // Right after the time-out, inside the quiet period, a frame arrives from
  // nowhere.
  bench.wire->schedule(5ms, {0x09, 0x03, 0x00});
  const Clock::time_point stray = bench.wire->clock + 5ms;
  EXPECT_EQ(bench.round(b), ModbusBus::End::idle);
  ASSERT_EQ(bench.wire->sent_at.size(), 2u);
  EXPECT_GE(bench.wire->sent_at[1], stray + 200ms);
  // The stray frame is the settling master's to report, not the next one's.
  ASSERT_EQ(bench.controller->link_error_calls.size(), 2u);
  EXPECT_EQ(bench.controller->link_error_calls[1].kind, LinkFault::drained);
  EXPECT_EQ(bench.controller->link_error_calls[1].device, &a);
  EXPECT_EQ(b.payloads.size(), 1u);
}

// A line that never falls silent (a babbling device) cannot hold the other
// masters for ever: after the settling master's quiet period and a response
// time-out the next takes it anyway, and says so.
TEST(ModbusBus, ALineThatNeverFallsSilentIsTakenAfterABoundedWait) {
  BusBench bench;
  ChainedMaster& a = bench.add(1, 200);
  ChainedMaster& b = bench.add(2, 200);
  bench.wire->slaves[1].answer = Answer::none;
  EXPECT_EQ(bench.round(a), ModbusBus::End::idle);
  const Clock::time_point entered = bench.wire->clock;
  for (int ms = 1; ms <= 3000; ++ms) bench.wire->schedule(ms * 1ms, {0x55});
  EXPECT_EQ(bench.round(b), ModbusBus::End::idle);
  ASSERT_GE(bench.wire->sent_at.size(), 2u);
  EXPECT_GE(bench.wire->sent_at[1], entered + 400ms);
  EXPECT_LE(bench.wire->sent_at[1], entered + 401ms);
  bool said = false;
  for (const auto& call : bench.controller->link_error_calls)
    if (call.device == &b && call.kind == LinkFault::noise)
      said = call.detail ==
             "the line did not fall silent within 400 ms; the read of 4 registers at 7 goes "
             "anyway";
  EXPECT_TRUE(said);
}

TEST(ModbusBus, AMastersBlocksGoBackToBackAndOthersCannotWrite) {
  BusBench bench;
  ChainedMaster& a = bench.add(1, 200);
  ChainedMaster& b = bench.add(2, 200);
  a.blocks = {{7, 4}, {366, 44}, {4096, 2}};
  bench.wire->slaves[1].turnaround = 5ms;
  EXPECT_EQ(bench.round(a), ModbusBus::End::idle);
  ASSERT_EQ(bench.wire->sent_at.size(), 3u);
  // Each follow-up leaves with the reply before it, with no wait of the bus.
  EXPECT_EQ(bench.wire->sent_at[1], bench.wire->replied_at[0]);
  EXPECT_EQ(bench.wire->sent_at[2], bench.wire->replied_at[1]);
  // The line is a's: b's request is refused, nothing goes out for it.
  EXPECT_FALSE(b.modbus_read_registers(7, 4));
  EXPECT_EQ(bench.wire->sent.size(), 3u);
}

TEST(ModbusBus, LedgerCountsEachMastersTraffic) {
  BusBench bench;
  ChainedMaster& a = bench.add(1, 200);
  ChainedMaster& dead = bench.add(2, 100);
  a.blocks = {{7, 4}, {366, 44}};
  bench.wire->slaves[1].turnaround = 30ms;
  bench.wire->slaves[2].answer = Answer::none;
  const Clock::time_point start = bench.wire->clock;
  for (int cycle = 0; cycle < 3; ++cycle) {
    bench.round(a);
    bench.round(dead);
  }
  const BusLedger* live = bench.bus.ledger(a);
  const BusLedger* silent = bench.bus.ledger(dead);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(live->requests, 6);
  EXPECT_EQ(live->replies, 6);
  EXPECT_EQ(live->characters_sent, 6 * 8);
  const long heard = 3 * static_cast<long>(modbus_rtu::read_response_length(4) +
                                           modbus_rtu::read_response_length(44));
  EXPECT_EQ(live->characters_heard, heard);
  // From the end of the request on the wire to the reply.
  const auto expected = std::chrono::duration_cast<std::chrono::microseconds>(30ms - kRequestWire);
  EXPECT_LE(std::abs((live->response_times.percentile(0.5) - expected).count()), 1);
  EXPECT_LE(std::abs((live->response_times.longest() - expected).count()), 1);
  EXPECT_EQ(silent->requests, 3);
  EXPECT_EQ(silent->replies, 0);
  EXPECT_EQ(silent->response_times.count(), 0u);
  const double wall = std::chrono::duration<double>(bench.wire->clock - start).count();
  const double busy = static_cast<double>(9 * 8 + heard) * 10 / 9600;
  EXPECT_NEAR(bench.bus.utilisation(), busy / wall, 1e-5);
}

TEST(ResponseTimes, PercentilesWithinOnePercent) {
  ResponseTimes times;
  for (int ms = 100; ms >= 1; --ms) times.add(std::chrono::milliseconds(ms));
  struct Case {
    double fraction;
    std::chrono::microseconds truth;
  };
  const Case cases[] = {{0.5, 50ms}, {0.95, 95ms}, {1.0, 100ms}, {0.0, 1ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    const auto got = times.percentile(c.fraction);
    EXPECT_GE(got, c.truth);
    EXPECT_LE(got.count(), c.truth.count() * 101 / 100);
  }
  EXPECT_EQ(times.longest(), 100ms);
  EXPECT_EQ(ResponseTimes().percentile(0.5), std::chrono::microseconds(0));
}

// The nearest rank: the smallest sample with at least that fraction of the
// samples at or below it. With few samples the rank falls between two, and it
// is the upper one that holds the fraction.
TEST(ResponseTimes, ARankBetweenTwoSamplesTakesTheUpperOne) {
  struct Case {
    int samples;  // 1, 2, ... ms
    double fraction;
    std::chrono::microseconds truth;
  };
  const Case cases[] = {
      {3, 0.5, 2ms}, {3, 0.95, 3ms}, {10, 0.5, 5ms}, {10, 0.95, 10ms}, {10, 0.05, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.fraction));
    ResponseTimes times;
    for (int ms = 1; ms <= c.samples; ++ms) times.add(std::chrono::milliseconds(ms));
    const auto got = times.percentile(c.fraction);
    EXPECT_GE(got, c.truth);
    EXPECT_LE(got.count(), c.truth.count() * 101 / 100);
  }
}

}  // namespace
