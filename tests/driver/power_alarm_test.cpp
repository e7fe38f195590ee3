// The meter's own round-end checks: mains failure, phase loss and, in carrier
// mode 1, the phase voltages for threshold checks and change reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_device.h"

namespace testing_support {
namespace {

using Lines = std::vector<std::string>;

// Expected caption texts, compared character by character with the device's calls. Mode 2 has
// captions of its own, yet its mains detail text opens with the same words as the mode 1 caption.
const char* const kMainsCaption = "输入电源中断";
const char* const kMode2MainsCaption = "智能电表交流输入停电告警";
const char* const kMode2PhaseCaption = "智能电表交流输入缺单相告警";

// Phase identifiers of carrier mode 1, in call order: A first, then B, then C.
const char* const kPhaseIds[3][2] = {{"321610401001", "321610101001"},
                                     {"321610401002", "321610201001"},
                                     {"321610401003", "321610301001"}};

// Which phases the settings declare as connected; configure() turns the flags into has_a, has_b
// and has_c.
struct Wiring {
  bool a, b, c;
};

constexpr Wiring kAllWired{true, true, true};

// Writes voltages straight into the device's record and runs the check by itself, so no polling
// round or frame is involved. Call configure() first, then set the voltages and host settings,
// then check().
class PowerAlarmTest : public MeterFixture {
 protected:
  // Builds the settings text with flags as 1 or 0: mode 1 with C unwired gives b_mode 1, has_a 1,
  // has_b 1, has_c 0. A failed assertion here leaves this helper, not the calling test.
  void configure(int mode, Wiring wired = kAllWired) {
    ASSERT_TRUE(init("{\"appSetting\": {\"b_mode\": " + std::to_string(mode) + ", \"has_a\": " +
                     (wired.a ? "1" : "0") + ", \"has_b\": " + (wired.b ? "1" : "0") +
                     ", \"has_c\": " + (wired.c ? "1" : "0") + "}}"));
    // Drops whatever initialisation recorded, so the log and call lists hold the check's calls
    // alone.
    controller->clear();
  }

  // Raw phase voltages in 1/10000 V.
  void set_voltages(uint32_t ua, uint32_t ub, uint32_t uc) {
    // 2300000 stored here stands for 230 V.
    store_u32(device->data_.Ua, ua);
    store_u32(device->data_.Ub, ub);
    store_u32(device->data_.Uc, uc);
  }

  // Runs the check once and returns what it printed; tests that look at host calls alone ignore
  // the result.
  Lines check() {
    return capture_lines([&] { device->RunCheckThreshold(); });
  }

  std::vector<BoolCall> bools() const { return bool_calls(*controller, device.get()); }
  std::vector<ThresholdCall> thresholds() const {
    return threshold_calls(*controller, device.get());
  }
  std::vector<ReportCall> reports() const { return report_calls(*controller, device.get()); }
};

// The mains call expected in mode 1: level 1 and the identifiers stay fixed, while detail and
// state vary. It is expected with `active` false too, since the healthy state is also reported.
BoolCall mains(const std::string& detail, bool active) {
  return BoolCall{1, "p41_44_0", "321415001", kMainsCaption, detail, active, 1};
}

struct ModeLineCase {
  const char* name;
  int mode;
  bool silent;  // no host call at all
};

// Neighbours of the two active modes, zero and a negative number: each still prints its mode line
// but must make no host call.
const ModeLineCase kModeLineCases[] = {
    {"Mode1", 1, false}, {"Mode2", 2, false}, {"Mode3", 3, true},       {"Mode5", 5, true},
    {"Mode4", 4, true},  {"Mode0", 0, true},  {"ModeMinus1", -1, true},
};

class PowerAlarmModeTest : public PowerAlarmTest,
                           public testing::WithParamInterface<ModeLineCase> {};

TEST_P(PowerAlarmModeTest, WritesTheModeLineAndCallsOnlyInModes1And2) {
  const ModeLineCase& c = GetParam();
  configure(c.mode);
  set_voltages(0, 0, 0);  // a mains failure in every mode that looks
  // Levels for mode 2 and a report setting for mode 1 are both present, so silence in another mode
  // comes from the mode itself and not from a missing setting.
  device->alarm_levels = {{"121230010010", 1}, {"121230020010", 2}};
  device->ao_report_settings["321610401001"] = report_any_change();

  EXPECT_EQ(check(), Lines{"b_mode_:" + std::to_string(c.mode)});

  EXPECT_EQ(controller->log.empty(), c.silent);
}

INSTANTIATE_TEST_SUITE_P(PowerAlarm, PowerAlarmModeTest, testing::ValuesIn(kModeLineCases),
                         RowName());

TEST_F(PowerAlarmTest, Mode1ReportsMainsThenFourCallsPerPhaseInOrder) {
  configure(1);
  // Three different voltages, so a value sent under another phase's identifier would show.
  set_voltages(2300000, 2315000, 2290000);
  for (const auto& phase : kPhaseIds)
    for (const char* id : phase) device->ao_report_settings[id] = report_any_change();
  // Mode 1 uses the fixed level 1 and reads no level.
  device->alarm_levels = {{"p41_44_0", 5}, {"321415001", 5}};

  check();

  EXPECT_EQ(bools(), (std::vector<BoolCall>{mains("输入电源中断 UA:230 UB:231.5 UC:229", false)}));
  EXPECT_EQ(thresholds(), (std::vector<ThresholdCall>{{"321610401001", "", 230.0f, 1},
                                                      {"321610101001", "", 230.0f, 1},
                                                      {"321610401002", "", 231.5f, 1},
                                                      {"321610201001", "", 231.5f, 1},
                                                      {"321610401003", "", 229.0f, 1},
                                                      {"321610301001", "", 229.0f, 1}}));
  EXPECT_EQ(reports(), (std::vector<ReportCall>{{"321610401001", 230.0f},
                                                {"321610101001", 230.0f},
                                                {"321610401002", 231.5f},
                                                {"321610201001", 231.5f},
                                                {"321610401003", 229.0f},
                                                {"321610301001", 229.0f}}));
  // The typed lists above cannot show how calls interleave. The log must hold 13 entries: the
  // mains call, then a threshold call followed by its change report, six times.
  std::vector<std::string> order{"threshold_bool"};
  for (int i = 0; i < 6; ++i) order.insert(order.end(), {"threshold", "ao_report"});
  EXPECT_EQ(controller->log, order);
  // Still the two entries set above: the check entered no further identifier in the map.
  EXPECT_EQ(device->alarm_levels.size(), 2u);
  EXPECT_EQ(device->ao_report_settings.size(), 6u);  // each kept its own entry
}

TEST_F(PowerAlarmTest, Mode1ChangeReportsOnlyWhereTheHostHasASetting) {
  configure(1);
  set_voltages(2300000, 2300000, 2300000);
  // Just the second of phase B's two identifiers has a setting, so the two are shown to be looked
  // up separately.
  device->ao_report_settings["321610201001"] = report_any_change();

  check();

  EXPECT_EQ(reports(), (std::vector<ReportCall>{{"321610201001", 230.0f}}));
  // Looking up the five identifiers without a setting must not add entries for them.
  EXPECT_EQ(device->ao_report_settings.size(), 1u);
  EXPECT_EQ(thresholds().size(), 6u);
}

struct WiringCase {
  const char* name;
  Wiring wired;
  uint32_t ua, ub, uc;
  bool power_fail;
};

// The limit is strict: 1200000 (120 V) is no failure, 1199999 (119.9999 V) is one. A single wired
// phase below it is enough, an unwired phase never counts, and with nothing wired even three zeros
// give no failure.
const WiringCase kWiringCases[] = {
    {"AllAt120Volts", kAllWired, 1200000, 1200000, 1200000, false},
    {"AJustBelow120", kAllWired, 1199999, 1200000, 1200000, true},
    {"BJustBelow120", kAllWired, 1200000, 1199999, 1200000, true},
    {"CJustBelow120", kAllWired, 1200000, 1200000, 1199999, true},
    {"WiredPhaseAtZero", kAllWired, 2300000, 2300000, 0, true},
    {"UnwiredPhaseAtZero", {true, true, false}, 2300000, 2300000, 0, false},
    {"OnlyBWired", {false, true, false}, 0, 2300000, 0, false},
    {"OnlyBWiredAndLow", {false, true, false}, 2300000, 1000000, 2300000, true},
    {"NoneWired", {false, false, false}, 0, 0, 0, false},
};

class PowerAlarmWiringTest : public PowerAlarmTest,
                             public testing::WithParamInterface<WiringCase> {};

TEST_P(PowerAlarmWiringTest, Mode1FailureAndPhaseCallsFollowTheWiring) {
  const WiringCase& c = GetParam();
  configure(1, c.wired);
  set_voltages(c.ua, c.ub, c.uc);

  check();

  const auto calls = bools();
  // The mains call comes exactly once, even with no phase wired; stopping here otherwise protects
  // the calls[0] reads below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<1>(calls[0]), "p41_44_0");
  EXPECT_EQ(std::get<5>(calls[0]), c.power_fail);
  std::vector<std::string> expected_ids;
  const bool wired[3] = {c.wired.a, c.wired.b, c.wired.c};
  for (int phase = 0; phase < 3; ++phase) {
    // Unwired phases are skipped and the rest keep their order: OnlyBWired leaves 321610401002,
    // then 321610201001.
    if (wired[phase])
      expected_ids.insert(expected_ids.end(), kPhaseIds[phase], kPhaseIds[phase] + 2);
  }
  std::vector<std::string> ids;
  for (const auto& call : thresholds()) ids.push_back(std::get<0>(call));
  EXPECT_EQ(ids, expected_ids);
}

INSTANTIATE_TEST_SUITE_P(PowerAlarm, PowerAlarmWiringTest, testing::ValuesIn(kWiringCases),
                         RowName());

// 220.1 has no exact single-precision value, so nine digits show 220.100006, while 230 and 0 print
// without decimals.
TEST_F(PowerAlarmTest, DetailShowsAllThreeVoltagesAsNineDigitFloats) {
  configure(1, {true, true, true});
  set_voltages(2201000, 2300000, 0);

  check();

  EXPECT_EQ(bools(),
            (std::vector<BoolCall>{mains("输入电源中断 UA:220.100006 UB:230 UC:0", true)}));
  const auto values = thresholds();
  // Phase C at 0 V still gets its two threshold calls, because wiring and not voltage decides.
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(std::get<2>(values[0]), 2201000 / 10000.0f);
}

// Same voltages as the test before, with C unwired: the text stays identical and the state alone
// turns from true to false.
TEST_F(PowerAlarmTest, UnwiredPhaseStillAppearsInTheDetail) {
  configure(1, {true, true, false});
  set_voltages(2201000, 2300000, 0);

  check();

  EXPECT_EQ(bools(),
            (std::vector<BoolCall>{mains("输入电源中断 UA:220.100006 UB:230 UC:0", false)}));
}

struct Mode2Case {
  const char* name;
  std::map<std::string, int> levels;
  uint32_t uc;
  std::vector<BoolCall> calls;
};

// A nonzero level, even -1, is passed on as the call's first field; 0 or no entry suppresses that
// alarm. With a level set, the call is made in the healthy state too, with false. At 0 V on phase
// C both alarms are active.
const Mode2Case kMode2Cases[] = {
    {"BothLevelsFailure",
     {{"121230010010", 1}, {"121230020010", 2}},
     0,
     {{1, "121230010010", "121230010010", kMode2MainsCaption, "输入电源中断 UA:230 UB:230 UC:0",
       true, 1},
      {2, "121230020010", "121230020010", kMode2PhaseCaption, "缺单相告警 UA:230 UB:230 UC:0", true,
       1}}},
    {"BothLevelsNoFailure",
     {{"121230010010", 3}, {"121230020010", -1}},
     2250000,
     {{3, "121230010010", "121230010010", kMode2MainsCaption, "输入电源中断 UA:230 UB:230 UC:225",
       false, 1},
      {-1, "121230020010", "121230020010", kMode2PhaseCaption, "缺单相告警 UA:230 UB:230 UC:225",
       false, 1}}},
    {"MainsLevelOnly",
     {{"121230010010", 4}},
     0,
     {{4, "121230010010", "121230010010", kMode2MainsCaption, "输入电源中断 UA:230 UB:230 UC:0",
       true, 1}}},
    {"PhaseLevelOnly",
     {{"121230010010", 0}, {"121230020010", 2}},
     0,
     {{2, "121230020010", "121230020010", kMode2PhaseCaption, "缺单相告警 UA:230 UB:230 UC:0", true,
       1}}},
    {"NoLevels", {}, 0, {}},
};

class PowerAlarmMode2Test : public PowerAlarmTest, public testing::WithParamInterface<Mode2Case> {};

TEST_P(PowerAlarmMode2Test, ReportsEachAlarmWhoseLevelIsSet) {
  const Mode2Case& c = GetParam();
  configure(2);
  set_voltages(2300000, 2300000, c.uc);
  // Replaces the whole map after configure(), so the size check at the end counts from a known
  // start.
  device->alarm_levels = c.levels;
  device->ao_report_settings["321610401001"] = report_any_change();

  check();

  // Comparing whole vectors also fixes the order: mains failure before phase loss.
  EXPECT_EQ(bools(), c.calls);
  EXPECT_EQ(controller->log.size(), c.calls.size());  // no threshold, no change report
  // Both identifiers were looked up; an absent one is entered with level 0.
  EXPECT_EQ(device->alarm_levels.count("121230010010"), 1u);
  EXPECT_EQ(device->alarm_levels.count("121230020010"), 1u);
  // NoLevels starts empty and ends with two entries; a third would mean another identifier was
  // looked up.
  EXPECT_EQ(device->alarm_levels.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PowerAlarm, PowerAlarmMode2Test, testing::ValuesIn(kMode2Cases),
                         RowName());

}  // namespace
}  // namespace testing_support
