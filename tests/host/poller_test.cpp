// The poller on a memory line in virtual time: who stays in the cycle, when a
// meter goes offline and is probed, what its ledger counts, and how the line
// is kept.
#include "poller.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/recording_master.h"
#include "master_engine.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = SPModbus::Clock;

// How a slave answers: its registers, an exception, one register too many
// (our slave answering another read), or nothing.
struct Slave {
  enum Answer { good, exception, bad_count, silent } answer = good;
  uint8_t exception_code = 2;
  std::size_t trailing = 0;        // zero bytes right after each reply, no silence between
  Clock::duration trailing_gap{};  // between the tail's bytes, each on its own
  Clock::duration delay = 20ms;
};

// A memory line with slaves behind it, each answering after its delay.
struct Wire : MemoryLink {
  std::map<uint8_t, Slave> slaves;
  std::vector<std::pair<Clock::time_point, Bytes>> requests;

  bool send(const unsigned char* bytes, std::size_t length) override {
    if (!MemoryLink::send(bytes, length)) return false;
    requests.emplace_back(clock, Bytes(bytes, bytes + length));
    const Slave& slave = slaves[bytes[0]];
    const uint16_t count = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    Bytes reply;
    if (slave.answer == Slave::good)
      reply = rtu::read_response(bytes[0], std::vector<uint16_t>(count, 1));
    else if (slave.answer == Slave::bad_count)
      reply = rtu::read_response(bytes[0], std::vector<uint16_t>(count + 1u, 1));
    else if (slave.answer == Slave::exception)
      reply = rtu::exception_response(bytes[0], slave.exception_code);
    else
      return true;
    if (slave.trailing_gap == Clock::duration::zero()) {
      reply.insert(reply.end(), slave.trailing, 0);
      schedule(slave.delay, reply);
      return true;
    }
    schedule(slave.delay, reply);
    for (std::size_t i = 1; i <= slave.trailing; ++i)
      schedule(slave.delay + static_cast<int>(i) * slave.trailing_gap, Bytes{0});
    return true;
  }
};

// A meter as the device reads it: 4 registers at 7, then 2 at 4144; the
// round is done once both came. With `moves_on`, a fault on the first read
// does not end the round: the second is asked all the same.
struct Meter final : PolledMeter {
  struct Ear : RecordingController {
    std::function<void(LinkFault, const std::string&)> heard;
    void on_link_error(const ORNVDevice& device, LinkFault kind,
                       const std::string& detail) override {
      if (heard) heard(kind, detail);
      RecordingController::on_link_error(device, kind, detail);
    }
  };
  std::shared_ptr<Ear> ear = std::make_shared<Ear>();
  RecordingMaster device;
  std::size_t round_start = 0;
  int asked = 0;  // reads asked in this round
  bool moves_on = false;

  explicit Meter(int slave) {
    Json::Value settings(Json::objectValue);
    settings["modbusSetting"]["slave_address"] = slave;
    settings["modbusSetting"]["response_timeout_ms"] = 100;
    EXPECT_TRUE(device.Init(ear, static_cast<unsigned>(slave), settings));
    device.after_payload = [this](RecordingMaster&) { ask_second(); };
    device.after_error = [this](RecordingMaster&) {
      if (moves_on) ask_second();
    };
  }
  void ask_second() {
    if (asked != 1) return;
    asked = 2;
    device.modbus_read_registers(4144, 2);
  }
  SPModbus& master() override { return device; }
  void start_round() override {
    round_start = device.payloads.size();
    asked = 1;
    device.modbus_read_registers(7, 4);
  }
  bool round_done() const override { return device.payloads.size() >= round_start + 2; }
};

// What the poller said, one line per call.
struct Log final : PollerObserver {
  std::vector<std::string> lines;
  std::vector<Clock::duration> retries;  // each wait for the next attempt to open the line
  std::vector<int> first_meter_missed;   // at each line_back
  std::function<void(std::size_t, const RoundEnd&)> on_round_end;
  std::function<void(std::size_t)> on_round_begin;
  void round_begins(std::size_t meter, int) override {
    if (on_round_begin) on_round_begin(meter);
  }
  void round_ends(std::size_t meter, const RoundEnd& end, const std::string& reason) override {
    lines.push_back("m" + std::to_string(meter + 1) + " round " +
                    (end.completed   ? "ok"
                     : end.line_lost ? "lost: " + reason
                     : end.answered  ? "refused"
                                     : "silent"));
    if (on_round_end) on_round_end(meter, end);
  }
  void refusing(std::size_t meter, const std::string& reason) override {
    lines.push_back("m" + std::to_string(meter + 1) + " refuses " + reason);
  }
  void went_offline(std::size_t meter, int silent, Clock::duration) override {
    lines.push_back("m" + std::to_string(meter + 1) + " offline after " + std::to_string(silent));
  }
  void probe_ended(std::size_t meter, bool answered, Clock::duration, Clock::duration) override {
    lines.push_back("m" + std::to_string(meter + 1) + (answered ? " back" : " probe unanswered"));
  }
  void line_down(const std::string& reason, Clock::duration retry) override {
    lines.push_back("down: " + reason);
    retries.push_back(retry);
  }
  void line_still_down(const std::string&, Clock::duration retry) override {
    retries.push_back(retry);
  }
  void line_back(Clock::duration, const std::vector<int>& missed) override {
    lines.push_back("back, missed " + std::to_string(missed.front()));
    first_meter_missed.push_back(missed.front());
  }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

struct Site {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  ModbusBus bus{wire};
  std::vector<std::unique_ptr<Meter>> meters;
  Log log;
  PollerSettings settings;
  std::unique_ptr<Poller> poller;

  explicit Site(int count) {
    for (int slave = 1; slave <= count; ++slave) {
      meters.push_back(std::make_unique<Meter>(slave));
      wire->slaves[static_cast<uint8_t>(slave)];
    }
    settings.interval = 1s;
    settings.offline_after = 3;
    settings.first_backoff = 1s;
    settings.longest_backoff = 8s;
    settings.sleep = [this](Clock::duration wait) { wire->advance(wait); };
  }
  Poller& start() {
    std::vector<PolledMeter*> polled;
    for (auto& meter : meters) polled.push_back(meter.get());
    poller = std::make_unique<Poller>(bus, polled, settings, log);
    for (std::size_t i = 0; i < meters.size(); ++i) {
      Json::Value transport(Json::objectValue);
      transport["modbusSetting"]["slave_address"] = static_cast<int>(i + 1);
      transport["modbusSetting"]["response_timeout_ms"] = 100;
      EXPECT_TRUE(poller->configure_probe(i, transport));
      meters[i]->ear->heard = [this, i](LinkFault kind, const std::string& detail) {
        poller->heard(i, kind, detail);
      };
    }
    return *poller;
  }
};

// A refusal is an answer, whether it is an exception or a reply of another
// byte count: the meter stays in the cycle and its ledger counts it by kind.
TEST(Poller, AMeterThatRefusesStaysInTheCycleAndItsRefusalsAreReplies) {
  struct Case {
    const char* name;
    Slave::Answer answer;
    const char* said;
    long exceptions;
    long bad_lengths;
  };
  const Case cases[] = {
      {"exception", Slave::exception, "the read of 4 registers at 7 (exception 2)", 6, 0},
      {"bad byte count", Slave::bad_count,
       "the read of 4 registers at 7 (expected 8 bytes of registers, got 10)", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(3);
    site.wire->slaves[2].answer = c.answer;
    site.settings.rounds = 6;
    Poller& poller = site.start();
    poller.run();

    EXPECT_EQ(site.log.count("m2 round refused"), 6u);
    EXPECT_EQ(site.log.count("m1 round ok"), 6u);
    EXPECT_EQ(site.log.count(std::string("m2 refuses ") + c.said), 1u);
    EXPECT_TRUE(poller.standing(1).online());
    EXPECT_EQ(poller.standing(1).times_offline(), 0);
    const MeterLedger ledger = poller.ledger(1);
    EXPECT_EQ(ledger.device->requests, 6);
    EXPECT_EQ(ledger.exception_replies, c.exceptions);
    EXPECT_EQ(ledger.bad_length_replies, c.bad_lengths);
    EXPECT_EQ(ledger.answers(), 6);
    EXPECT_EQ(ledger.data_replies, 0);
  }
}

// The meter answers every read 250 ms after it, past its 100 ms time-out: the
// reply to the first read meets the second and is dropped as late. Late is
// still an answer: the meter is slow, not gone.
TEST(Poller, AMeterThatAnswersLateStaysOnline) {
  Site site(2);
  site.wire->slaves[2].delay = 250ms;
  site.meters[1]->moves_on = true;
  site.settings.rounds = 5;
  Poller& poller = site.start();
  poller.run();

  std::size_t late = 0;
  for (const auto& call : site.meters[1]->ear->link_error_calls)
    if (call.kind == LinkFault::late) ++late;
  EXPECT_EQ(late, 5u);
  EXPECT_EQ(site.log.count("m2 round silent"), 0u);
  EXPECT_EQ(site.log.count("m2 offline after 3"), 0u);
  EXPECT_TRUE(poller.standing(1).online());
  EXPECT_EQ(poller.standing(1).times_offline(), 0);
}

// Each cycle starts one interval after the one before it started, however
// long its rounds took: the pace does not drift by the rounds' time.
TEST(Poller, CyclesStartExactlyOneIntervalApart) {
  Site site(2);
  site.wire->slaves[2].delay = 90ms;
  site.settings.rounds = 4;
  std::vector<Clock::time_point> starts;
  site.log.on_round_begin = [&](std::size_t meter) {
    if (meter == 0) starts.push_back(site.wire->clock);
  };
  site.start().run();
  ASSERT_EQ(starts.size(), 4u);
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_EQ(starts[i] - starts[i - 1], 1s) << "cycle " << i + 1;
}

TEST(Poller, ARefusalIsSaidAgainWhenItsReasonChanges) {
  Site site(2);
  site.wire->slaves[2].answer = Slave::exception;
  site.settings.rounds = 5;
  Poller& poller = site.start();
  site.log.on_round_end = [&](std::size_t meter, const RoundEnd&) {
    const std::size_t rounds = site.log.count("m2 round refused") + site.log.count("m2 round ok");
    if (meter != 1) return;
    if (rounds == 2) site.wire->slaves[2].exception_code = 4;
    if (rounds == 3) site.wire->slaves[2].answer = Slave::good;
    if (rounds == 4) site.wire->slaves[2].answer = Slave::exception;
  };
  poller.run();
  // Codes 2, 2, 4, then a whole round, then 4 again: said three times.
  EXPECT_EQ(site.log.count("m2 refuses the read of 4 registers at 7 (exception 2)"), 1u);
  EXPECT_EQ(site.log.count("m2 refuses the read of 4 registers at 7 (exception 4)"), 2u);
}

TEST(Poller, ASilentMeterGoesOfflineAndItsProbeGoesOutWhenDue) {
  Site site(2);
  site.wire->slaves[2].answer = Slave::silent;
  site.settings.interval = 5s;  // far longer than the back-off
  site.settings.rounds = 5;
  Poller& poller = site.start();
  Clock::time_point offline_at{};
  site.log.on_round_end = [&](std::size_t meter, const RoundEnd&) {
    if (meter == 1 && site.log.count("m2 round silent") == 3) offline_at = site.wire->clock;
  };
  poller.run();

  EXPECT_EQ(site.log.count("m2 offline after 3"), 1u);
  EXPECT_EQ(site.log.count("m2 round silent"), 3u);
  // Every probe is a read of 4 registers at 7 to slave 2, once its back-off
  // (1 s, 2 s, 4 s) has passed: within a transaction's time, not at the next turn.
  std::vector<Clock::time_point> probes;
  for (std::size_t i = 0; i < site.wire->requests.size(); ++i)
    if (site.wire->requests[i].first > offline_at && site.wire->requests[i].second[0] == 2)
      probes.push_back(site.wire->requests[i].first);
  ASSERT_GE(probes.size(), 2u);
  EXPECT_GE(probes[0] - offline_at, 1s);
  EXPECT_LT(probes[0] - offline_at, 1s + 250ms);
  EXPECT_GE(probes[1] - probes[0], 2s);
  EXPECT_LT(probes[1] - probes[0], 2s + 250ms);
  EXPECT_EQ(poller.ledger(1).probe->requests, static_cast<long>(probes.size()));
  EXPECT_EQ(poller.standing(1).rounds_skipped(), 2);
}

TEST(Poller, AnOfflineMeterThatAnswersItsProbeRejoins) {
  Site site(2);
  site.wire->slaves[2].answer = Slave::silent;
  site.settings.rounds = 8;
  Poller& poller = site.start();
  site.log.on_round_end = [&](std::size_t meter, const RoundEnd&) {
    // Back, but refusing: an exception reply answers the probe too.
    if (meter == 1 && site.log.count("m2 round silent") == 3)
      site.wire->slaves[2].answer = Slave::exception;
  };
  poller.run();
  EXPECT_EQ(site.log.count("m2 offline after 3"), 1u);
  EXPECT_EQ(site.log.count("m2 back"), 1u);
  EXPECT_GE(site.log.count("m2 round refused"), 1u);
  EXPECT_EQ(poller.ledger(1).probes_answered, 1);
  EXPECT_TRUE(poller.standing(1).online());
}

TEST(Poller, AReplysTailIsJudgedWithinItsRound) {
  Site site(1);
  site.wire->slaves[1].trailing = 3;
  site.settings.rounds = 1;
  Poller& poller = site.start();
  std::size_t trailing_at_round_end = 0;
  site.log.on_round_end = [&](std::size_t, const RoundEnd&) {
    for (const auto& call : site.meters[0]->ear->link_error_calls)
      if (call.kind == LinkFault::trailing) ++trailing_at_round_end;
  };
  poller.run();
  // Both replies had a tail; the second's is seen before the round ends.
  EXPECT_EQ(trailing_at_round_end, 2u);
}

// A tail that trickles on for longer than a frame silence after a round's
// last reply is told whole within the round, as under a register transaction
// (RegisterMaster.AReplysLongTailIsToldWholeWithinItsTransaction).
TEST(Poller, AReplysLongTailIsToldWholeWithinItsRound) {
  Site site(1);
  site.wire->slaves[1].trailing = 6;
  site.wire->slaves[1].trailing_gap = 2ms;
  site.settings.rounds = 1;
  struct Frames final : FrameObserver {
    std::vector<std::pair<std::string, std::size_t>> frames;
    void frame_seen(const LineEvent& event) override {
      frames.emplace_back(frame_verdict_name(event.verdict), event.bytes.size());
    }
  } seen;
  site.bus.observe_frames(&seen);
  site.start().run();
  // The round's last reply: its tail is what the round's end waits for.
  ASSERT_GE(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[seen.frames.size() - 2].first, "ok");
  EXPECT_EQ(seen.frames.back(), (std::pair<std::string, std::size_t>{"trailing", 6}));
}

// The run ends with the line silent: the tail of the last round's refusal is
// judged and told before the poller returns, not left unsaid.
TEST(Poller, TheTailOfTheLastRoundsRefusalIsToldBeforeTheRunEnds) {
  Site site(1);
  site.wire->slaves[1].answer = Slave::exception;
  site.wire->slaves[1].trailing = 3;
  site.settings.rounds = 1;
  struct Frames final : FrameObserver {
    std::vector<std::string> verdicts;
    void frame_seen(const LineEvent& event) override {
      verdicts.push_back(frame_verdict_name(event.verdict));
    }
  } frames;
  site.bus.observe_frames(&frames);
  site.start().run();
  EXPECT_EQ(frames.verdicts, (std::vector<std::string>{"request", "exception", "trailing"}));
}

TEST(Poller, TheLineIsOpenedAgainAndLostRoundsCarryTheCurrentReason) {
  Site site(2);
  site.settings.reconnect = true;
  site.settings.rounds = 10;
  site.settings.interval = 300ms;
  Poller& poller = site.start();
  site.log.on_round_end = [&](std::size_t meter, const RoundEnd&) {
    if (meter == 1 && site.log.count("down: the line failed") == 0) {
      site.wire->fail_receive = true;
      site.wire->fail_open = true;
      site.wire->open_error = "Connection refused";
    }
    if (site.log.count("m1 round lost: Connection refused") == 1) {
      site.wire->fail_receive = false;
      site.wire->fail_open = false;
    }
  };
  poller.run();
  const std::size_t first_lost = site.log.count("m1 round lost: the line failed") +
                                 site.log.count("m1 round lost: Connection refused");
  const std::size_t second_lost = site.log.count("m2 round lost: the line failed") +
                                  site.log.count("m2 round lost: Connection refused");
  EXPECT_EQ(site.log.count("down: the line failed"), 1u);
  // Once an attempt to open the line failed, every meter's lost round says why.
  EXPECT_GE(site.log.count("m1 round lost: the line failed"), 1u);
  EXPECT_GE(site.log.count("m1 round lost: Connection refused"), 1u);
  EXPECT_GE(site.log.count("m2 round lost: Connection refused"), 1u);
  EXPECT_EQ(site.log.count("back, missed " + std::to_string(first_lost)), 1u);
  EXPECT_EQ(site.log.count("m1 round ok") + first_lost, 10u);
  EXPECT_EQ(site.log.count("m2 round ok") + second_lost, 10u);
  EXPECT_TRUE(poller.line_up());
  EXPECT_EQ(poller.outages(), 1);
  // The line down costs no meter its standing.
  EXPECT_TRUE(poller.standing(0).online());
  EXPECT_TRUE(poller.standing(1).online());
}

// While the line cannot be opened, each failed attempt doubles the wait for
// the next, up to the longest.
TEST(Poller, TheWaitToReopenTheLineDoublesUpToTheLongest) {
  Site site(1);
  site.settings.reconnect = true;
  site.settings.rounds = 16;
  site.settings.first_retry = 500ms;
  site.settings.longest_retry = 4s;
  site.start();
  site.log.on_round_end = [&](std::size_t, const RoundEnd&) {
    site.wire->fail_receive = true;
    site.wire->fail_open = true;
  };
  site.poller->run();
  ASSERT_GE(site.log.retries.size(), 5u);
  EXPECT_EQ(std::vector<Clock::duration>(site.log.retries.begin(), site.log.retries.begin() + 5),
            (std::vector<Clock::duration>{500ms, 1s, 2s, 4s, 4s}));
}

// Two outages in one run: each reports the rounds lost in it, not since the
// run began.
TEST(Poller, EachOutageCountsOnlyItsOwnLostRounds) {
  Site site(2);
  site.settings.reconnect = true;
  site.settings.rounds = 30;
  site.settings.interval = 300ms;
  Poller& poller = site.start();
  std::vector<int> lost;  // rounds of m1 lost, per outage
  int ok = 0;
  site.log.on_round_end = [&](std::size_t meter, const RoundEnd& end) {
    if (meter != 0) return;
    if (end.line_lost) {
      if (++lost.back() == 2) {
        site.wire->fail_receive = false;
        site.wire->fail_open = false;
      }
    } else if (end.completed && (++ok == 2 || ok == 4)) {
      lost.push_back(0);
      site.wire->fail_receive = true;
      site.wire->fail_open = true;
    }
  };
  poller.run();
  EXPECT_EQ(poller.outages(), 2);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_GE(lost[1], 2);
  EXPECT_EQ(site.log.first_meter_missed, lost);
}

TEST(Poller, WithoutReconnectingAFailedLineEndsTheRun) {
  Site site(1);
  site.settings.rounds = 2;
  site.wire->fail_receive = true;
  Poller& poller = site.start();
  EXPECT_THROW(poller.run(), LineFailed);
}

}  // namespace
