// pmx-meter-sim serving several meters on one line: each address answers from
// its own scenario, a dead one never does, and on a shared line a frame is
// taken for another slave's reply only while that reply could still come.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "support/rtu_frames.h"

namespace meter_sim_test {
namespace {

// Ua of the steady meter and of a scenario's first round.
constexpr uint32_t kSteadyUa = 2300000;
constexpr uint32_t kScenarioUa = 2111000;

// Longer than any reply window of the simulator (a turnaround of 100 ms plus a
// short reply at 9600 baud): what a master waits before it gives up on a slave.
constexpr auto kMasterTimeout = 400ms;

uint32_t ua_of(const Bytes& reply) {
  return pair_at(registers_of(reply), 0);
}

TEST(MeterSimSite, EachAddressAnswersFromItsOwnScenarioAndADeadOneNever) {
  ScenarioFile scenario(R"({"rounds": [{"Ua": 211.1}]})");
  RunningSimulator sim({"--meter", "3", "--meter", "7:" + scenario.path(), "--dead", "9"});
  RtuClient client(sim.path());

  const Bytes seven = client.transact(rtu::read_request(7, 366, 2));
  EXPECT_EQ(seven[0], 7);
  EXPECT_EQ(ua_of(seven), kScenarioUa);
  // The dead address and one nobody serves stay silent, and on a line joined
  // to one master the next request is answered at once.
  for (const uint8_t silent : {uint8_t{9}, uint8_t{10}}) {
    client.send(rtu::read_request(silent, 366, 2));
    const Bytes three = client.transact(rtu::read_request(3, 366, 2));
    EXPECT_EQ(three[0], 3) << "after a request for " << int{silent};
    EXPECT_EQ(ua_of(three), kSteadyUa);
  }
  EXPECT_TRUE(client.silent_for(100ms));
  EXPECT_EQ(sim.stop().status, 0);
}

// A meter with a collision fault answers a read addressed to another meter
// too: the master reads both replies mixed, a frame whose CRC fails. Once in
// the round, and never on the meter's own reads.
TEST(MeterSimSite, ACollisionMixesTwoRepliesIntoACorruptFrame) {
  ScenarioFile scenario(
      R"({"rounds": [{"Ua": 211.1, "fault": {"kind": "collision", "block": 366, "slave": 3}}]})");
  RunningSimulator sim({"--meter", "3", "--meter", "7:" + scenario.path()});
  RtuClient client(sim.path());
  client.transact(rtu::read_request(7, 7, 4));  // meter 7 enters the round of the fault

  client.send(rtu::read_request(3, 366, 2));
  const std::optional<Bytes> mixed = client.receive(5s);
  ASSERT_TRUE(mixed) << sim.stop().err;
  const Bytes three = rtu::read_response(3, {kSteadyUa >> 16, kSteadyUa & 0xFFFF});
  const Bytes seven_as_three = rtu::read_response(3, {kScenarioUa >> 16, kScenarioUa & 0xFFFF});
  ASSERT_EQ(mixed->size(), three.size());
  for (size_t i = 0; i + 2 < three.size(); ++i)
    EXPECT_EQ((*mixed)[i], three[i] & seven_as_three[i]) << "byte " << i;
  EXPECT_THROW(registers_of(*mixed), std::exception);

  EXPECT_EQ(ua_of(client.transact(rtu::read_request(3, 366, 2))), kSteadyUa);
  EXPECT_EQ(ua_of(client.transact(rtu::read_request(7, 366, 2))), kScenarioUa);
  EXPECT_TRUE(client.silent_for(100ms));
  EXPECT_EQ(sim.stop().status, 0);
}

// On a serial device other slaves answer on the same wire. Steps a master and
// those slaves take; the simulator serves slave 1 (and 2 in a site).
struct Step {
  enum Kind { kRequest, kOtherReply, kWait, kExpectReply, kExpectSilence } kind;
  uint8_t slave = 0;
};

struct SharedLineCase {
  const char* name;
  std::vector<std::string> serve;  // options besides --device and --verbose
  std::vector<Step> steps;
};

class MeterSimSharedLine : public testing::TestWithParam<SharedLineCase> {};

TEST_P(MeterSimSharedLine, TakesAFrameForAnotherSlavesReplyOnlyInItsWindow) {
  PtyPair pair;
  std::vector<std::string> args{"--device", pair.path(), "--verbose"};
  args.insert(args.end(), GetParam().serve.begin(), GetParam().serve.end());
  RunningSimulator sim(args, RunningSimulator::OnDevice{});
  RtuClient client(pair.release_master(), RtuClient::Adopt{});

  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::kRequest:
        client.send(rtu::read_request(step.slave, 366, 2));
        break;
      case Step::kOtherReply:
        client.send(rtu::read_response(step.slave, {0x0023, 0x1860}));
        break;
      case Step::kWait:
        std::this_thread::sleep_for(kMasterTimeout);
        break;
      case Step::kExpectReply: {
        const std::optional<Bytes> reply = client.receive(5s);
        ASSERT_TRUE(reply) << sim.stop().err;
        EXPECT_EQ((*reply)[0], step.slave);
        EXPECT_EQ(ua_of(*reply), kSteadyUa);
        break;
      }
      case Step::kExpectSilence:
        EXPECT_TRUE(client.silent_for(300ms));
        break;
    }
  }
  EXPECT_EQ(sim.stop().status, 0);
}

const SharedLineCase kSharedLineCases[] = {
    // A slave that is not there: its master gives up and asks us next.
    {"one_meter_after_a_missing_slave",
     {"--slave", "1"},
     {{Step::kRequest, 5}, {Step::kWait}, {Step::kRequest, 1}, {Step::kExpectReply, 1}}},
    {"one_meter_after_a_reply_of_another_slave",
     {"--slave", "1"},
     {{Step::kRequest, 5},
      {Step::kOtherReply, 5},
      {Step::kRequest, 1},
      {Step::kExpectReply, 1},
      {Step::kExpectSilence}}},
    {"site_after_a_dead_meter",
     {"--meter", "1", "--meter", "2", "--dead", "3"},
     {{Step::kRequest, 3}, {Step::kWait}, {Step::kRequest, 2}, {Step::kExpectReply, 2}}},
    {"site_after_a_reply_of_another_slave",
     {"--meter", "1", "--meter", "2"},
     {{Step::kRequest, 5},
      {Step::kOtherReply, 5},
      {Step::kRequest, 1},
      {Step::kExpectReply, 1},
      {Step::kExpectSilence}}},
    // A request for a meter here is never a reply, whenever it comes.
    {"site_request_in_the_window_of_another_slave",
     {"--meter", "1", "--meter", "2"},
     {{Step::kRequest, 5}, {Step::kRequest, 2}, {Step::kExpectReply, 2}}},
};

INSTANTIATE_TEST_SUITE_P(Steps, MeterSimSharedLine, testing::ValuesIn(kSharedLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct BadSiteOption {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class MeterSimSiteRefuses : public testing::TestWithParam<BadSiteOption> {};

TEST_P(MeterSimSiteRefuses, WithOneLineNamingTheOption) {
  std::vector<std::string> args{"--pty"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Finished run = run_simulator(args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, std::string("pmx-meter-sim: ") + GetParam().message + "\n");
  EXPECT_EQ(run.out, "");
}

const BadSiteOption kBadSiteOptions[] = {
    {"address_twice", {"--meter", "4", "--dead", "4"}, "--dead 4: address 4 is served twice"},
    {"address_zero", {"--meter", "0"}, "--meter 0: the address must be 1 to 247"},
    {"address_too_big", {"--dead", "248"}, "--dead 248: the address must be 1 to 247"},
    {"address_not_a_number",
     {"--meter", "x:a.json"},
     "--meter x:a.json: the address must be 1 to 247"},
    {"colon_without_scenario", {"--meter", "4:"}, "--meter 4:: no scenario after the colon"},
    {"with_slave", {"--meter", "4", "--slave", "2"}, "--slave excludes --meter"},
};

INSTANTIATE_TEST_SUITE_P(Options, MeterSimSiteRefuses, testing::ValuesIn(kBadSiteOptions),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace meter_sim_test
