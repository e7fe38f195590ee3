// When a meter of a site goes offline, when it is probed and when it is back.
#include "meter_standing.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = MeterStanding::Clock;

// One step: a round (answered or silent) or a probe (answered or not), `at`
// seconds into the run; then what the meter's standing must be.
struct Step {
  // In a round, good means the round completed. In a probe, it means the meter answered.
  enum Kind { round, probe } kind;
  bool good;
  // Steps run in order and may share a moment, as the three failures at 0 do in the back-off case.
  int at;
  bool online;
  int next_probe_at;  // -1: none due (online)
};

struct Case {
  const char* name;
  // Passed to the constructor. When false, even a fourth failure in a row leaves the meter online.
  bool may_go_offline;
  std::vector<Step> steps;
};

TEST(MeterStanding, GoesOfflineIsProbedOnABackOffAndRejoins) {
  // With a limit of 3 and waits from 5 s to 300 s, the third failure at 0 sets a probe for 5.
  // Unanswered probes then wait 10, 20, 40, 80 and 160 s, which leads to 315. The next doubling
  // would be 320 s, so the cap of 300 s gives 615 and then 915.
  const Case cases[] = {
      {"three failures in a row take it offline",
       true,
       {{Step::round, false, 0, true, -1},
        {Step::round, false, 1, true, -1},
        {Step::round, false, 2, false, 7}}},
      {"a completed round starts the count again",
       true,
       {{Step::round, false, 0, true, -1},
        {Step::round, false, 1, true, -1},
        {Step::round, true, 2, true, -1},
        {Step::round, false, 3, true, -1},
        {Step::round, false, 4, true, -1}}},
      {"the back-off doubles up to its longest and an answer ends it",
       true,
       {{Step::round, false, 0, true, -1},
        {Step::round, false, 0, true, -1},
        {Step::round, false, 0, false, 5},
        {Step::probe, false, 5, false, 15},
        {Step::probe, false, 15, false, 35},
        {Step::probe, false, 35, false, 75},
        {Step::probe, false, 75, false, 155},
        {Step::probe, false, 155, false, 315},
        {Step::probe, false, 315, false, 615},
        {Step::probe, false, 615, false, 915},
        {Step::probe, true, 915, true, -1},
        {Step::round, false, 916, true, -1}}},
      {"a meter alone never goes offline",
       false,
       {{Step::round, false, 0, true, -1},
        {Step::round, false, 1, true, -1},
        {Step::round, false, 2, true, -1},
        {Step::round, false, 3, true, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh standing for each case, so no failure count or back-off carries over.
    MeterStanding standing(3, 5s, 300s, c.may_go_offline);
    const Clock::time_point start{};
    for (const Step& step : c.steps) {
      const Clock::time_point now = start + std::chrono::seconds(step.at);
      if (step.kind == Step::round)
        standing.round_ended(step.good, now);
      else
        standing.probe_ended(step.good, now);
      EXPECT_EQ(standing.online(), step.online) << "at " << step.at;
      // An online meter has no probe due, so its next probe time is not looked at.
      if (step.next_probe_at >= 0) {
        EXPECT_EQ(standing.next_probe(), start + std::chrono::seconds(step.next_probe_at));
        // The due time itself counts as due, and a millisecond earlier does not.
        EXPECT_FALSE(standing.probe_due(standing.next_probe() - 1ms));
        EXPECT_TRUE(standing.probe_due(standing.next_probe()));
      }
    }
  }
}

TEST(MeterStanding, CountsTimeOfflineAcrossPeriods) {
  // With a limit of 1, a single failed round starts an offline period.
  MeterStanding standing(1, 5s, 300s, true);
  const Clock::time_point start{};
  standing.round_ended(false, start);
  standing.probe_ended(true, start + 12s);
  standing.round_ended(false, start + 20s);
  // The closed period from 0 to 12 s adds 12 s, and the one open since 20 s adds 10 s up to the
  // moment asked about.
  EXPECT_EQ(standing.time_offline(start + 30s), 22s);
  EXPECT_EQ(standing.this_period(start + 30s), 10s);
  EXPECT_EQ(standing.times_offline(), 2);
  EXPECT_EQ(standing.probes(), 1);
}

}  // namespace
