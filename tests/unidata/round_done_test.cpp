// Round completion: what a finished record goes through, in which order, and
// restoring a cached record.
#include <gtest/gtest.h>

#include "meter_fixture.h"

namespace {

using testing_support::capture_lines;
using testing_support::FakeMeter;
using testing_support::MeterFixture;

// Readings are in ten-thousandths, so 2300000 is 230 V on each of the three phases.
FakeMeter normal_meter() {
  FakeMeter m;
  m.set_pair(366, 2300000);
  m.set_pair(368, 2300000);
  m.set_pair(370, 2300000);
  return m;
}

class RoundDone : public MeterFixture {};

TEST_F(RoundDone, PublishesBeforeChecksAndStoresLast) {
  ASSERT_TRUE(init(R"({"appSetting": {"b_mode": 2}})"));
  // Only this alarm gets a level, so exactly one threshold_bool is expected from the meter's own
  // checks in mode 2.
  device->alarm_levels["121230010010"] = 1;
  const auto lines = run_round(normal_meter());
  const std::vector<std::string> expected_calls = {"send_sp", "threshold_bool", "batch", "history"};
  EXPECT_EQ(controller->log, expected_calls);
  // The meter's check line, then the batch size line, in that order.
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"b_mode_:2", "rvSize is 0"}));
  EXPECT_TRUE(device->data_valid);
  EXPECT_EQ(device->round_status, 1);
  ASSERT_EQ(controller->batch_calls.size(), 1u);
  EXPECT_TRUE(controller->batch_calls[0].results.empty());
}

// The id on the middle result shows that the host gets the same results in the same order, not
// just the right number of them. The list is empty afterwards, so the next round does not hand
// them over again.
TEST_F(RoundDone, BatchIsCountedHandedOverAndEmptied) {
  device->rule_results.resize(3);
  device->rule_results[1].id = "r2";
  const auto lines = run_round(normal_meter());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rvSize is 3"), lines.end());
  ASSERT_EQ(controller->batch_calls.size(), 1u);
  ASSERT_EQ(controller->batch_calls[0].results.size(), 3u);
  EXPECT_EQ(controller->batch_calls[0].results[1].id, "r2");
  EXPECT_TRUE(device->rule_results.empty());
}

// The flag starts as true each time, so the false case shows that the round really replaced the
// old value.
TEST_F(RoundDone, CheckResultFlagIsTheBatchResult) {
  struct {
    bool batch_result;
    bool expected_flag;
  } const cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    controller->batch_result = c.batch_result;
    device->check_result_flag = true;  // cleared before the checks of every round
    run_round(normal_meter());
    EXPECT_EQ(device->check_result_flag, c.expected_flag) << "batch " << c.batch_result;
  }
}

// Carrier modes without rules still stamp, publish, check, flush and store,
// but the meter's values are not gathered for a rule walk.
TEST_F(RoundDone, ModesWithoutRulesSkipOnlyTheRuleWalk) {
  for (const char* mode : {"2", "4", "0", "-1"}) {
    SCOPED_TRACE(mode);
    // A fresh fixture for each mode, because the test framework calls SetUp only once per test and
    // the counts of one below would otherwise add up.
    SetUp();
    ASSERT_TRUE(init(std::string(R"({"appSetting": {"b_mode": )") + mode + "}}"));
    run_round(normal_meter());
    EXPECT_EQ(controller->send_sp_calls.size(), 1u);
    EXPECT_EQ(controller->batch_calls.size(), 1u);
    EXPECT_EQ(controller->history_calls.size(), 1u);
    // Null means that no value was ever gathered, as even an empty gathering would leave an
    // object.
    EXPECT_TRUE(device->live_values.isNull());
  }
  // Without an init() here the fixture's own start settings apply, which are mode 1.
  SetUp();
  run_round(normal_meter());
  EXPECT_DOUBLE_EQ(device->live_values["Ua"].asDouble(), 230.0) << "mode 1 gathers the values";
}

TEST_F(RoundDone, LoadFromCacheTakesExactly119Bytes) {
  std::vector<uint8_t> cached(120);
  // Gives the bytes 1 to 120, all different, so a shifted or dropped byte shows in the comparison.
  // The buffer has one byte more than a record so that the length 120 stays within it.
  for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<uint8_t>(i + 1);
  for (int length : {118, 120, 0, -1}) {
    bool taken = true;
    const auto lines = capture_lines([&] { taken = device->LoadFromCache(cached.data(), length); });
    EXPECT_FALSE(taken) << length;
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_FALSE(device->data_valid);
  EXPECT_TRUE(controller->log.empty()) << "nothing published";

  bool taken = false;
  capture_lines([&] { taken = device->LoadFromCache(cached.data(), 119); });
  EXPECT_TRUE(taken);
  EXPECT_TRUE(device->data_valid);
  ASSERT_EQ(controller->send_sp_calls.size(), 1u);
  const auto& published = controller->send_sp_calls[0].bytes;
  // The first 112 bytes are the cached readings. What follows is the time, which the restore sets
  // anew, so it must differ from the cached filler.
  EXPECT_TRUE(std::equal(published.begin(), published.begin() + 112, cached.begin()))
      << "restored bytes go out unchanged";
  EXPECT_FALSE(std::equal(published.begin() + 112, published.end(), cached.begin() + 112))
      << "with the time of the restore";
  EXPECT_EQ(controller->history_calls.size(), 1u);

  // The host's string form forwards to the same restore.
  const std::string as_string(reinterpret_cast<const char*>(cached.data()), 119);
  // The qualified name reaches the base class's string overload, which a function of the same name
  // in the derived class would hide.
  capture_lines([&] { EXPECT_TRUE(device->VDeviceInterface::LoadFromCache(as_string)); });
  EXPECT_EQ(controller->send_sp_calls.size(), 2u);
}

// The stamp counts whole seconds, so two rounds give equal bytes only within one second. An
// attempt during which the second changed is thrown away and repeated, up to ten times.
TEST_F(RoundDone, TwoRoundsInOneSecondShareTheTimeStamp) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Drops the calls of a discarded attempt, so that exactly two are left to compare.
    controller->clear();
    const auto start = boost::posix_time::second_clock::local_time();
    run_round(normal_meter());
    run_round(normal_meter());
    if (boost::posix_time::second_clock::local_time() != start) continue;
    ASSERT_EQ(controller->send_sp_calls.size(), 2u);
    EXPECT_EQ(controller->send_sp_calls[0].bytes, controller->send_sp_calls[1].bytes);
    return;
  }
  FAIL() << "the clock kept turning over";
}

}  // namespace
