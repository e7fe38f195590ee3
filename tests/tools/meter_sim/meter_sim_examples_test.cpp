// The example scenarios load, and walked round by round they show what their
// names promise to the tests and demonstrations that use them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim_process.h"
#include "support/rtu_frames.h"

namespace meter_sim_test {
namespace {

// Volts of the three phases in one round, already scaled from the registers.
struct PhaseVoltages {
  double a;
  double b;
  double c;
};

// The band is 230 V plus or minus 10 %, both ends included: 207.0 and 253.0 pass, 253.1 does not.
bool healthy(double volts) {
  return volts >= 207.0 && volts <= 253.0;
}
bool healthy(const PhaseVoltages& v) {
  return healthy(v.a) && healthy(v.b) && healthy(v.c);
}

struct Example {
  const char* name;
  const char* file;
  // Judges the voltages of round 0, 1, 2, ... as the meter served them.
  std::function<void(const std::vector<PhaseVoltages>&)> check;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the struct's bytes.
void PrintTo(const Example& example, std::ostream* out) {
  *out << example.file;
}

class MeterSimExamples : public ::testing::TestWithParam<Example> {};

// More passes than any example has rounds: the last ones repeat its last round.
constexpr int kPasses = 16;

TEST_P(MeterSimExamples, ServeWhatTheirNameSays) {
  // Each example gets a simulator of its own, so rounds.front() is the scenario's first round.
  RunningSimulator sim({"--scenario", std::string(PMX_SCENARIO_DIR) + "/" + GetParam().file});
  RtuClient client(sim.path());
  std::vector<PhaseVoltages> rounds;
  for (int pass = 0; pass < kPasses; ++pass) {
    // Reading the block at 7 makes the meter enter its next round, so it has to come before the
    // voltages of that round are read. The reply itself is not needed.
    client.transact(rtu::read_request(1, 7, 4));
    const std::vector<uint16_t> phases =
        registers_of(client.transact(rtu::read_request(1, 366, 6)));
    // A voltage fills two registers and counts in steps of 0.0001 V: 2300000 / 10000.0 = 230.0.
    // Whole volts come out exact, 1200000 as 120.0, which is why the checks below may compare with
    // ==.
    rounds.push_back(
        {pair_at(phases, 0) / 10000.0, pair_at(phases, 2) / 10000.0, pair_at(phases, 4) / 10000.0});
  }
  GetParam().check(rounds);
}

bool any(const std::vector<PhaseVoltages>& rounds,
         const std::function<bool(const PhaseVoltages&)>& test) {
  return std::any_of(rounds.begin(), rounds.end(), test);
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioFiles, MeterSimExamples,
    ::testing::Values(Example{"Normal", "normal.json",
                              [](const std::vector<PhaseVoltages>& rounds) {
                                for (const PhaseVoltages& v : rounds) EXPECT_TRUE(healthy(v));
                              }},
                      Example{"PhaseCLoss", "phase_c_loss.json",
                              [](const std::vector<PhaseVoltages>& rounds) {
                                EXPECT_TRUE(healthy(rounds.front()));
                                EXPECT_TRUE(
                                    any(rounds, [](const PhaseVoltages& v) { return v.c == 0.0; }));
                                for (const PhaseVoltages& v : rounds)
                                  EXPECT_TRUE(healthy(v.a) && healthy(v.b));
                                // kPasses goes beyond the scenario's end, so the last entry is its
                                // final round: the phase must have come back by then.
                                EXPECT_TRUE(healthy(rounds.back()));
                              }},
                      Example{"MainsFailure", "mains_failure.json",
                              [](const std::vector<PhaseVoltages>& rounds) {
                                EXPECT_TRUE(healthy(rounds.front()));
                                // All three phases must sit at exactly 120 V in the same round;
                                // the next check wants a different round, strictly below it.
                                EXPECT_TRUE(any(rounds, [](const PhaseVoltages& v) {
                                  return v.a == 120.0 && v.b == 120.0 && v.c == 120.0;
                                })) << "the 120 V boundary, which is no failure";
                                EXPECT_TRUE(any(rounds, [](const PhaseVoltages& v) {
                                  return v.a < 120.0 && v.b < 120.0 && v.c < 120.0;
                                }));
                                EXPECT_TRUE(healthy(rounds.back()));
                              }},
                      Example{
                          "Overvoltage", "overvoltage.json",
                          [](const std::vector<PhaseVoltages>& rounds) {
                            EXPECT_LT(rounds.front().a, 250.0);
                            // The search below starts at the first round above 253 V, so a round
                            // of, say, 251 V on the way up cannot pass for one inside the band on
                            // the way down.
                            const auto over =
                                std::find_if(rounds.begin(), rounds.end(),
                                             [](const PhaseVoltages& v) { return v.a > 253.0; });
                            // The ASSERT leaves only this lambda, which has to return void for it
                            // to compile.
                            ASSERT_NE(over, rounds.end());
                            EXPECT_TRUE(std::any_of(over, rounds.end(), [](const PhaseVoltages& v) {
                              return v.a >= 250.0 && v.a <= 253.0;
                            })) << "after the rise, a round inside the hysteresis band";
                            EXPECT_LT(rounds.back().a, 250.0);
                            for (const PhaseVoltages& v : rounds)
                              EXPECT_TRUE(healthy(v.b) && healthy(v.c));
                          }}),
    [](const ::testing::TestParamInfo<Example>& row) { return row.param.name; });

TEST(MeterSimExampleFaults, LoadsAndBeginsWithAFaultFreeRound) {
  RunningSimulator sim({"--scenario", std::string(PMX_SCENARIO_DIR) + "/faults.json"});
  RtuClient client(sim.path());
  // registers_of throws on a corrupt frame, so not throwing shows that the first round's reply
  // arrived intact.
  EXPECT_NO_THROW(registers_of(client.transact(rtu::read_request(1, 7, 4))));
  const std::vector<uint16_t> phases = registers_of(client.transact(rtu::read_request(1, 366, 44)));
  EXPECT_EQ(pair_at(phases, 0), 2300000u);
  EXPECT_EQ(sim.stop().status, 0);
}

}  // namespace
}  // namespace meter_sim_test
