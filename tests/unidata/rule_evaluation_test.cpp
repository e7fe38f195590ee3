// Rule evaluation at round end, per carrier mode: analog rules (mode 1),
// comparison rules (mode 3) and limit tables with hysteresis (mode 5), first on
// a test device with the live values given directly, then on the meter over
// real RTU frames with the shipped example settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <ios>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "test_device.h"

namespace testing_support {
namespace {

using Lines = std::vector<std::string>;
using Log = std::vector<std::string>;

// Tests fill the device's rule tables and live values, run round(), and compare the host calls as
// whole lists of tuples. This way a missing, extra or reordered call fails, and not only a wrong
// value.
class RuleEvaluationTest : public TestDeviceFixture {
 protected:
  std::vector<BoolCall> bools() const { return bool_calls(*controller, device.get()); }
  std::vector<ThresholdCall> thresholds() const {
    return threshold_calls(*controller, device.get());
  }
  std::vector<ReportCall> reports() const { return report_calls(*controller, device.get()); }
};

// --- Mode 1: analog rules -------------------------------------------------

TEST_F(RuleEvaluationTest, Mode1ChecksUnderDerivedIdentifierAndReportsUnderTheRulesOwn) {
  init(1);
  // The key names the live value; the pair holds the rule's identifier and the text handed to the
  // host.
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->live_values["Ua"] = 230.5;
  // Stored under the derived identifier: 100200301 with character 3, counted from 0, set to 6 and
  // character 8 set to 1 gives 100600301. The entry thus serves as the fallback for the rule's own
  // identifier.
  device->ao_report_settings["100600301"] = report_any_change();

  EXPECT_EQ(round(), Lines{"rvSize is 0"});

  EXPECT_EQ(device->gen_json_calls, 1);
  EXPECT_EQ(thresholds(), (std::vector<ThresholdCall>{{"100600301", "Ua", 230.5f, 1}}));
  EXPECT_EQ(reports(), (std::vector<ReportCall>{{"100200301", 230.5f}}));
  // The report made an entry under the rule's own identifier, copied from the fallback, and later
  // rounds decide on that one.
  EXPECT_EQ(device->ao_report_settings.count("100200301"), 1u);
  EXPECT_EQ(device->ai_rules["Ua"].first, "100200301");  // the rule itself is unchanged
  EXPECT_EQ(controller->log, (Log{"send_sp", "threshold", "ao_report", "batch", "history"}));
}

struct IdentifierCase {
  const char* name;
  const char* id;
  const char* check_id;  // nullptr: the rule is skipped
};

// Characters count from 0 and are replaced whatever they were: "abcdefghi" becomes "abc6efgh1".
// Anything after character 8 is kept, so 100200302123 becomes 100600301123. Fewer than nine
// characters leave nothing at position 8 to set, and the rule is skipped.
const IdentifierCase kIdentifierCases[] = {
    {"NineDigits", "100200301", "100600301"},
    {"TwelveDigits", "100200302123", "100600301123"},
    {"Character8AlwaysBecomes1", "100200303", "100600301"},
    {"NineCharactersOfAnyKind", "abcdefghi", "abc6efgh1"},
    {"EightCharacters", "10020030", nullptr},
    {"Empty", "", nullptr},
};

class Mode1IdentifierTest : public RuleEvaluationTest,
                            public testing::WithParamInterface<IdentifierCase> {};

TEST_P(Mode1IdentifierTest, CheckIdentifierSetsCharacters3And8) {
  const IdentifierCase& c = GetParam();
  init(1);
  device->ai_rules["Ua"] = {c.id, "phase A"};
  device->ai_rules["Ub"] = {"999999999", "Ub"};  // walked after Ua, whatever Ua gives
  device->live_values["Ua"] = 230.0;
  device->live_values["Ub"] = 231.0;
  // A skipped rule has no derived identifier, so the entry goes under a key that no rule uses.
  device->ao_report_settings[c.check_id == nullptr ? "unused" : c.check_id] = report_any_change();

  const Lines lines = round();

  std::vector<ThresholdCall> expected;
  std::vector<ReportCall> expected_reports;
  if (c.check_id == nullptr) {
    // The skipped rule leaves one line and no host call, and the walk goes on to Ub.
    EXPECT_EQ(lines, (Lines{"AI rule Ua skipped: identifier " + std::string(c.id) +
                                " is shorter than 9 characters",
                            "rvSize is 0"}));
  } else {
    EXPECT_EQ(lines, Lines{"rvSize is 0"});
    expected.emplace_back(c.check_id, "phase A", 230.0f, 1);
    expected_reports.emplace_back(c.id, 230.0f);
  }
  // Ub is checked in every case but never reported, since neither 999699991 nor 999999999 has a
  // report entry.
  expected.emplace_back("999699991", "Ub", 231.0f, 1);
  EXPECT_EQ(thresholds(), expected);
  EXPECT_EQ(reports(), expected_reports);
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, Mode1IdentifierTest, testing::ValuesIn(kIdentifierCases),
                         RowName());

// Ua is missing and Ub is present but null. Neither is evaluated, though both have a fallback that
// would report any change. The difference shows only in the live values, where Ua now exists as a
// null member.
TEST_F(RuleEvaluationTest, Mode1SkipsNullLiveValuesAndEntersMissingOnesAsNull) {
  init(1);
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->ai_rules["Ub"] = {"100200302", "Ub"};
  device->ao_report_settings["100600301"] = report_any_change();
  device->ao_report_settings["100600302"] = report_any_change();
  device->live_values["Ub"] = Json::Value();

  round();

  EXPECT_TRUE(thresholds().empty());
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(device->live_values.isObject());
  EXPECT_EQ(device->live_values.getMemberNames(), (std::vector<std::string>{"Ua", "Ub"}));
  EXPECT_TRUE(device->live_values["Ua"].isNull());
}

// Indexing a null JSON value by name turns it into an object, so a round without any live values
// still leaves an object with the rule's name in it.
TEST_F(RuleEvaluationTest, Mode1OnNullLiveValuesMakesThemAnObject) {
  init(1);
  device->ai_rules["Ua"] = {"100200301", "Ua"};

  round();

  EXPECT_TRUE(controller->threshold_calls.empty());
  EXPECT_EQ(device->live_values.getMemberNames(), std::vector<std::string>{"Ua"});
}

struct LiveKindCase {
  const char* name;
  Json::Value live;
  float value;
};

// Booleans count as 0 and 1. Zero and false are values like any other and must not be mistaken for
// a missing reading.
const LiveKindCase kLiveKindCases[] = {
    {"Zero", Json::Value(0), 0.0f},          {"False", Json::Value(false), 0.0f},
    {"True", Json::Value(true), 1.0f},       {"Integer", Json::Value(231), 231.0f},
    {"Unsigned", Json::Value(231u), 231.0f}, {"Real", Json::Value(230.25), 230.25f},
    {"Negative", Json::Value(-5.5), -5.5f},
};

class Mode1LiveKindTest : public RuleEvaluationTest,
                          public testing::WithParamInterface<LiveKindCase> {};

TEST_P(Mode1LiveKindTest, EveryNonNullNumberOrBooleanIsEvaluated) {
  const LiveKindCase& c = GetParam();
  init(1);
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->live_values["Ua"] = c.live;
  // The reference is 1000, far from each value in the table, so that 0 is a change too and gets
  // reported.
  device->ao_report_settings["100600301"] = report_any_change(1000.0f);

  round();

  EXPECT_EQ(thresholds(), (std::vector<ThresholdCall>{{"100600301", "Ua", c.value, 1}}));
  EXPECT_EQ(reports(), (std::vector<ReportCall>{{"100200301", c.value}}));
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, Mode1LiveKindTest, testing::ValuesIn(kLiveKindCases),
                         RowName());

// Asks from a second thread, because try_lock on a std::mutex that the calling thread already
// holds is undefined. If the lock was free it is given back at once, and get() waits for the
// answer.
bool locked_elsewhere(std::mutex& m) {
  return std::async(std::launch::async,
                    [&m] {
                      if (!m.try_lock()) return true;
                      m.unlock();
                      return false;
                    })
      .get();
}

// Ua comes first in key order and is checked before the text under Ub throws. The error then
// leaves the round: the batch and history steps are not reached and the pending result stays in
// the list, but the lock is released.
TEST_F(RuleEvaluationTest, Mode1TextLiveValueLeavesTheRoundWithTheLibraryError) {
  init(1);
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->ai_rules["Ub"] = {"100200302", "Ub"};
  device->live_values["Ua"] = 230.0;
  device->live_values["Ub"] = "231";
  device->rule_results.resize(1);

  EXPECT_THROW(round(), Json::LogicError);

  EXPECT_EQ(controller->log, (Log{"send_sp", "threshold"}));  // no batch, no history
  EXPECT_EQ(device->rule_results.size(), 1u);
  EXPECT_FALSE(locked_elsewhere(device->round_lock));
}

// --- Mode 3: comparison rules ---------------------------------------------

struct ComparisonCase {
  const char* name;
  const char* word;
  // Tells a live value that is absent from one that is present and null; both are written as null
  // in the line.
  bool has_live;
  Json::Value live;
  // Zero means that the alarm has no level and the host is not called. A negative level still
  // counts as one.
  int level;
  // Kept as a float and widened for the comparison, so a live value of 0.1 does not equal a
  // threshold of 0.1f.
  float threshold;
  const char* line_end;  // the line after "... level:<L> "
  int active;            // -1: no call
  // What the host's detail text has after the signal's descriptor: the live value as it stands in
  // the line.
  const char* detail_end;
};

// Must stand before the case table, which copies it: objects at namespace scope in one file are
// built in the order they are written.
const Json::Value kNone;

// "upper" and "lower" are strict, so 250.0 against 250 is not active. Words must match exactly;
// "Upper" yields the line but no call. Live values keep their JSON form, 251.0 as a real and 300
// as an integer, while the threshold is written in the stream's default six digits, which turns
// 1234567 into 1.23457e+06.
const ComparisonCase kComparisonCases[] = {
    {"DocumentExample", "upper", true, Json::Value(251.0), 2, 250.0f, "realvalue:251.0 vs 250", 1,
     "251.0"},
    {"UpperAtThreshold", "upper", true, Json::Value(250.0), 2, 250.0f, "realvalue:250.0 vs 250", 0,
     "250.0"},
    {"LowerBelow", "lower", true, Json::Value(249.5), 2, 250.0f, "realvalue:249.5 vs 250", 1,
     "249.5"},
    {"LowerAtThreshold", "lower", true, Json::Value(250.0), 2, 250.0f, "realvalue:250.0 vs 250", 0,
     "250.0"},
    {"EqualSame", "equal", true, Json::Value(250.5), 2, 250.5f, "realvalue:250.5 vs 250.5", 1,
     "250.5"},
    {"EqualDifferent", "equal", true, Json::Value(250.0), 2, 250.5f, "realvalue:250.0 vs 250.5", 0,
     "250.0"},
    {"NotEqualSame", "notequal", true, Json::Value(250.0), 2, 250.0f, "realvalue:250.0 vs 250", 0,
     "250.0"},
    {"NotEqualDifferent", "notequal", true, Json::Value(251.0), 2, 250.0f, "realvalue:251.0 vs 250",
     1, "251.0"},
    // Integers compare as numbers, not as a kind below every real.
    {"IntegerAboveUpper", "upper", true, Json::Value(300), 2, 250.0f, "realvalue:300 vs 250", 1,
     "300"},
    {"IntegerAboveLower", "lower", true, Json::Value(300), 2, 250.0f, "realvalue:300 vs 250", 0,
     "300"},
    {"UnsignedBelowLower", "lower", true, Json::Value(200u), 2, 250.0f, "realvalue:200 vs 250", 1,
     "200"},
    {"IntegerEqual", "equal", true, Json::Value(250), 2, 250.0f, "realvalue:250 vs 250", 1, "250"},
    // The threshold is the float widened: 0.1f is not the double 0.1.
    {"ThresholdIsTheFloatWidened", "equal", true, Json::Value(0.1), 2, 0.1f,
     "realvalue:0.10000000000000001 vs 0.1", 0, "0.10000000000000001"},
    // Without a number nothing is decided: only the line.
    {"MissingLive", "lower", false, kNone, 2, 250.0f, "realvalue:null vs 250", -1, ""},
    {"NullLive", "notequal", true, kNone, 2, 250.0f, "realvalue:null vs 250", -1, ""},
    {"TextLive", "upper", true, Json::Value("300"), 2, 250.0f, "realvalue:\"300\" vs 250", -1, ""},
    {"BooleanLive", "upper", true, Json::Value(true), 2, 250.0f, "realvalue:true vs 250", -1, ""},
    {"LevelZero", "upper", true, Json::Value(251.0), 0, 250.0f, "realvalue:251.0 vs 250", -1, ""},
    {"NegativeLevel", "upper", true, Json::Value(251.0), -1, 250.0f, "realvalue:251.0 vs 250", 1,
     "251.0"},
    {"CapitalWord", "Upper", true, Json::Value(251.0), 2, 250.0f, "realvalue:251.0 vs 250", -1, ""},
    {"ThresholdInDefaultFormat", "upper", true, Json::Value(2e6), 2, 1234567.0f,
     "realvalue:2000000.0 vs 1.23457e+06", 1, "2000000.0"},
};

class Mode3ComparisonTest : public RuleEvaluationTest,
                            public testing::WithParamInterface<ComparisonCase> {};

TEST_P(Mode3ComparisonTest, WritesTheLineAndReportsTheComparison) {
  const ComparisonCase& c = GetParam();
  init(3);
  // The part of the key before the underscore names the live value, here Ua. The rule text holds
  // the alarm identifier and the comparison word, split by a comma.
  device->alarm_rules["Ua_high"] = std::string("100200301001,") + c.word;
  device->alarm_levels["100200301001"] = c.level;
  device->alarm_values["100200301001"] = c.threshold;
  device->signal_names["100200301001"] = "Ua";
  device->signal_descriptors["100200301001"] = "7;100200301;1;";
  // Left out for the missing case, so that the round itself has to deal with an absent member.
  if (c.has_live) device->live_values["Ua"] = c.live;

  const Lines lines = round();

  EXPECT_EQ(lines, (Lines{"dataName:Ua alarmId:100200301001 alarmComp:" + std::string(c.word) +
                              " level:" + std::to_string(c.level) + " " + c.line_end,
                          "rvSize is 0"}));
  // Stays empty when no call is due, which then checks that the line was written without telling
  // the host.
  std::vector<BoolCall> expected;
  if (c.active >= 0) {
    // The alarm identifier appears twice because comparison rules pass it both as the call's id
    // and as its alarm id. The caption is the signal's name and the detail is the descriptor with
    // the live value added.
    expected.emplace_back(c.level, "100200301001", "100200301001", "Ua",
                          std::string("7;100200301;1;") + c.detail_end, c.active == 1, 1);
  }
  EXPECT_EQ(bools(), expected);
  EXPECT_EQ(device->gen_json_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, Mode3ComparisonTest, testing::ValuesIn(kComparisonCases),
                         RowName());

TEST_F(RuleEvaluationTest, Mode3UsesWholeKeyAndValueWithoutSeparatorsAndWalksInKeyOrder) {
  init(3);
  // Entered out of order to show that the walk follows the keys: Ua, Ua_high_2, Ub_x.
  device->alarm_rules["Ub_x"] = "B,upper";
  // Without an underscore the whole key is the live name, and without a comma the whole text
  // serves as both identifier and word.
  device->alarm_rules["Ua"] = "A";
  // Only the first comma and the first underscore split. The word becomes "lower,x", which is no
  // comparison, so the rule gets its line but no call.
  device->alarm_rules["Ua_high_2"] = "C,lower,x";
  device->alarm_levels = {{"A", 1}, {"B", 1}, {"C", 1}};
  device->live_values["Ua"] = 10.0;
  device->live_values["Ub"] = 10.0;

  EXPECT_EQ(round(), (Lines{"dataName:Ua alarmId:A alarmComp:A level:1 realvalue:10.0 vs 0",
                            "dataName:Ua alarmId:C alarmComp:lower,x level:1 realvalue:10.0 vs 0",
                            "dataName:Ub alarmId:B alarmComp:upper level:1 realvalue:10.0 vs 0",
                            "rvSize is 0"}));
  // Only B has a known word, and 10 is above its threshold of 0. With no name or descriptor stored
  // for it, the caption is empty and the detail is the bare value.
  EXPECT_EQ(bools(), (std::vector<BoolCall>{{1, "B", "B", "", "10.0", true, 1}}));
}

TEST_F(RuleEvaluationTest, Mode3LookupsEnterMissingKeys) {
  init(3);
  device->alarm_rules["Ua_high"] = "100200301001,upper";
  device->alarm_rules["Ub_high"] = "100200302001,upper";
  device->alarm_levels["100200302001"] = 1;
  device->live_values["Ub"] = 1.0;

  round();

  // The lookups insert what they do not find: level 0 for the first alarm and a threshold of 0 for
  // both. Level 0 then stops the first rule from calling the host.
  EXPECT_EQ(device->alarm_levels,
            (std::map<std::string, int>{{"100200301001", 0}, {"100200302001", 1}}));
  EXPECT_EQ(device->alarm_values,
            (std::map<std::string, float>{{"100200301001", 0.0f}, {"100200302001", 0.0f}}));
  EXPECT_TRUE(device->live_values["Ua"].isNull());
  EXPECT_EQ(device->live_values.size(), 2u);
  // Descriptor and name are looked up only for a call that is made, so the first alarm enters
  // neither.
  EXPECT_EQ(device->signal_descriptors, (std::map<std::string, std::string>{{"100200302001", ""}}));
  EXPECT_EQ(device->signal_names, (std::map<std::string, std::string>{{"100200302001", ""}}));
  EXPECT_EQ(bools(),
            (std::vector<BoolCall>{{1, "100200302001", "100200302001", "", "1.0", true, 1}}));
}

// --- Mode 5: limit tables with hysteresis ---------------------------------

enum class Limit { up, up2, low, low2 };

struct SequenceCase {
  const char* name;
  Limit table;
  // Reaching this value sets the flag; being equal is enough.
  float limit;
  // An active flag is cleared once the value is back at this one, provided the limit itself is not
  // reached.
  float recovery;
  // One value per round. The three lists after it run in parallel and must have the same length.
  std::vector<double> values;
  std::vector<bool> active;
  std::vector<std::string> captions;
  // Empty while the flag is off. While it is on, the text names the limit and not the recovery
  // value, even when the reading lies between the two.
  std::vector<std::string> details;
};

// For "Upper" with limit 253 and recovery 250: 252 is off, 253 switches on, 251 stays on because
// it has not fallen to 250, 250 switches off and 254 switches on again. The lower tables mirror
// this. Where limit and recovery coincide, the limit wins, so a steady 250 does not flip from
// round to round.
const SequenceCase kSequenceCases[] = {
    {"Upper",
     Limit::up,
     253.0f,
     250.0f,
     {252, 253, 251, 250, 254},
     {false, true, true, false, true},
     {"252", "253", "251", "250", "254"},
     {"", "当前值253高于阈值:253", "当前值251高于阈值:253", "", "当前值254高于阈值:253"}},
    {"Lower",
     Limit::low,
     187.0f,
     190.0f,
     {188, 187, 189, 190},
     {false, true, true, false},
     {"188", "187", "189", "190"},
     {"", "当前值187低于阈值:187", "当前值189低于阈值:187", ""}},
    {"Upper2",
     Limit::up2,
     260.0f,
     255.0f,
     {261, 256, 255},
     {true, true, false},
     {"261", "256", "255"},
     {"当前值261高于阈值:260", "当前值256高于阈值:260", ""}},
    {"Lower2",
     Limit::low2,
     170.0f,
     175.0f,
     {169.5, 174, 175},
     {true, true, false},
     {"169.5", "174", "175"},
     {"当前值169.5低于阈值:170", "当前值174低于阈值:170", ""}},
    // A steady value equal to both limit and recovery stays active.
    {"UpperSteadyAtLimitEqualRecovery",
     Limit::up,
     250.0f,
     250.0f,
     {250, 250, 250},
     {true, true, true},
     {"250", "250", "250"},
     {"当前值250高于阈值:250", "当前值250高于阈值:250", "当前值250高于阈值:250"}},
    {"LowerSteadyAtLimitEqualRecovery",
     Limit::low,
     190.0f,
     190.0f,
     {190, 190, 190},
     {true, true, true},
     {"190", "190", "190"},
     {"当前值190低于阈值:190", "当前值190低于阈值:190", "当前值190低于阈值:190"}},
    // Recovery on the wrong side of the limit: still no flapping above the limit.
    {"UpperRecoveryAboveLimit",
     Limit::up,
     250.0f,
     253.0f,
     {251, 252, 249},
     {true, true, false},
     {"251", "252", "249"},
     {"当前值251高于阈值:250", "当前值252高于阈值:250", ""}},
    {"NumbersInNineDigitForm",
     Limit::up,
     250.05f,
     250.0f,
     {250.1},
     {true},
     {"250.100006"},
     {"当前值250.100006高于阈值:250.050003"}},
};

class Mode5SequenceTest : public RuleEvaluationTest,
                          public testing::WithParamInterface<SequenceCase> {
 protected:
  // Returns a reference into the device, so what a test stores through it is what the round walks.
  unidata::LimitTable& table(Limit which) {
    switch (which) {
      case Limit::up:
        return device->up_limits;
      case Limit::up2:
        return device->up2_limits;
      case Limit::low:
        return device->low_limits;
      case Limit::low2:
        // Leaves the switch for the last return, so that the function has a return on each path.
        break;
    }
    return device->low2_limits;
  }
};

TEST_P(Mode5SequenceTest, FlagFollowsLimitThenRecovery) {
  const SequenceCase& c = GetParam();
  init(5);
  // The tuple holds the alarm identifier, limit, recovery value, active flag and level, in that
  // order.
  table(c.table)["Ua"] = unidata::LimitTuple("100200301001", c.limit, c.recovery, false, 2);

  // All rounds run on one device without a new init(), because the flag kept in the table is what
  // carries the state from one value to the next.
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1) + ", value " + c.captions[i]);
    // Drops the last round's call, so each round is compared with exactly one.
    controller->clear();
    device->live_values["Ua"] = c.values[i];

    round();

    EXPECT_EQ(bools(), (std::vector<BoolCall>{{2, "Ua", "100200301001", c.captions[i], c.details[i],
                                               c.active[i], 1}}));
    // The stored flag must agree with what the host was told, as the next round starts from it.
    EXPECT_EQ(std::get<3>(table(c.table)["Ua"]), c.active[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, Mode5SequenceTest, testing::ValuesIn(kSequenceCases),
                         RowName());

// The tables are filled in reverse to show that the order comes from the walk. The levels 1 to 4
// mark the table each call came from. The upper limits are far above 10 and 20 and the lower ones
// are at 0, so no flag is set, yet each rule still makes its call.
TEST_F(RuleEvaluationTest, Mode5WalksUpUp2LowLow2EachInKeyOrder) {
  init(5);
  device->low2_limits["Ua"] = {"A4", 0.0f, 0.0f, false, 4};
  device->low_limits["Ua"] = {"A3", 0.0f, 0.0f, false, 3};
  device->up2_limits["Ua"] = {"A2", 900.0f, 800.0f, false, 2};
  device->up_limits["Ub"] = {"B1", 900.0f, 800.0f, false, 1};
  device->up_limits["Ua"] = {"A1", 900.0f, 800.0f, false, 1};
  device->live_values["Ua"] = 10.0;
  device->live_values["Ub"] = 20.0;

  round();

  EXPECT_EQ(bools(), (std::vector<BoolCall>{{1, "Ua", "A1", "10", "", false, 1},
                                            {1, "Ub", "B1", "20", "", false, 1},
                                            {2, "Ua", "A2", "10", "", false, 1},
                                            {3, "Ua", "A3", "10", "", false, 1},
                                            {4, "Ua", "A4", "10", "", false, 1}}));
}

// Text, a boolean, null and an absent member are all no number here, unlike mode 1, where a
// boolean counts. The flags start as true, so a rule that took such a value for a low reading
// would clear its flag.
TEST_F(RuleEvaluationTest, Mode5WithoutNumericLiveValueCallsNothingAndKeepsTheFlag) {
  init(5);
  for (const char* name : {"Ua", "Ub", "Uc", "Ud"})
    device->up_limits[name] = {std::string(name) + "001", 253.0f, 250.0f, true, 2};
  device->live_values["Ua"] = "100";
  device->live_values["Ub"] = true;
  device->live_values["Uc"] = Json::Value();

  round();

  EXPECT_TRUE(controller->threshold_bool_calls.empty());
  for (const auto& entry : device->up_limits) EXPECT_TRUE(std::get<3>(entry.second)) << entry.first;
  // Ud is still absent: this walk only looks and does not enter missing names as mode 1 does.
  EXPECT_EQ(device->live_values.getMemberNames(), (std::vector<std::string>{"Ua", "Ub", "Uc"}));
}

// The counterpart of the mode 1 test on null live values: here they stay null and do not become an
// object.
TEST_F(RuleEvaluationTest, Mode5WithNullLiveValuesAddsNoMember) {
  init(5);
  device->up_limits["Ua"] = {"100200301001", 253.0f, 250.0f, false, 2};

  round();

  EXPECT_TRUE(controller->threshold_bool_calls.empty());
  EXPECT_TRUE(device->live_values.isNull());
}

// --- Modes 1 and 5 walk the live values alongside the rules --------------

// Live values and rule names for which the walk must do what a lookup per
// rule did: names present and missing, prefixes of one another, non-ASCII
// bytes, and live values that are empty, null or no object.
struct LiveWalkCase {
  const char* name;
  Json::Value live;
  std::vector<std::string> rules;
};

// Starts from an object, so that an empty list would give an empty object and not null, which the
// walks treat differently.
Json::Value live_of(const std::vector<std::pair<std::string, Json::Value>>& members) {
  Json::Value live(Json::objectValue);
  for (const auto& m : members) live[m.first] = m.second;
  return live;
}

// 37 and 300 share no factor, so i * 37 % 300 yields each number from 0 to 299 once, in mixed
// order: 0, 37, 74 and so on.
std::vector<std::string> many_rule_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("S" + std::to_string(i * 37 % 300));
  return names;
}

// Every fourth of the rule names has a value, 75 in all. "T" sorts after every rule name, so a
// live value is left over when the rules run out.
Json::Value many_live_values() {
  Json::Value live(Json::objectValue);
  for (int i = 0; i < 300; i += 4) live["S" + std::to_string(i)] = i;
  live["T"] = 1.5;
  return live;
}

// Walking two sorted lists side by side works only if both sort alike. Prefixes such as "Ua" and
// "Ua1", and bytes above 0x7f, are where two orders could differ; a signed comparison would put
// "\xff" first. The "Text" and "Array" rows have live values without members, and
// "StringValueMidWay" fails on its second rule.
const LiveWalkCase kLiveWalkCases[] = {
    {"PresentAndMissing",
     live_of({{"Ia", 5.0}, {"Ua", 230.0}, {"Uc", 231.5}}),
     {"Ia", "Ib", "Ua", "Ub", "Uc", "Z"}},
    {"Prefixes",
     live_of({{"U", 1.0}, {"Ua1", 2.0}, {"Ua_x", 3.0}}),
     {"U", "Ua", "Ua1", "Ua_", "Ua_x", "Ub"}},
    {"NonAscii",
     live_of({{"\xc3\xa9", 1.0}, {"\xff", 2.0}, {"z", 3.0}}),
     {"\x7f", "\xc3\xa9", "\xff", "\xff\xff", "z"}},
    {"DuplicateIsh", live_of({{"Ua", 1.0}, {"UA", 2.0}, {"Ua ", 3.0}}), {"UA", "Ua", "Ua ", "ua"}},
    {"NullAndNonNumbers",
     live_of({{"A", Json::Value()}, {"B", true}, {"C", 0}, {"D", -2u}}),
     {"A", "B", "C", "D"}},
    {"Empty", Json::Value(Json::objectValue), {"Ia", "Ua"}},
    {"Null", Json::Value(), {"Ia", "Ua"}},
    {"Text", Json::Value("Ua"), {"Ia", "Ua"}},
    {"Array", Json::Value(Json::arrayValue), {"Ua"}},
    {"StringValueMidWay", live_of({{"A", 1.0}, {"B", "x"}, {"C", 2.0}}), {"A", "B", "C"}},
    {"Many", many_live_values(), many_rule_names()},
};

// The live values as text, then their member names in the library's order.
void add_live_lines(std::vector<std::string>& out, const Json::Value& live) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole value on one line.
  builder["indentation"] = "";
  out.push_back("live " + Json::writeString(builder, live));
  // Asking a value such as a string or an array for its member names is an error in the library.
  if (live.isObject())
    for (const std::string& member : live.getMemberNames()) out.push_back("member " + member);
}

class LiveWalkTest : public RuleEvaluationTest, public testing::WithParamInterface<LiveWalkCase> {
 protected:
  // A round: the lines or the error, the host calls and the live values
  // after.
  std::vector<std::string> round_outcome() {
    std::vector<std::string> out;
    // When the round throws, its lines are lost and the error stands in their place. The host
    // calls made before it are still added below, so a round that stops half way is compared too.
    try {
      for (const std::string& line : round()) out.push_back("line " + line);
    } catch (const Json::Exception& e) {
      out.push_back(std::string("error ") + e.what());
    }
    // Calls are turned into text so that a mismatch shows the whole outcome of the round. Nine
    // digits tell any two different floats apart.
    for (const auto& c : thresholds())
      out.push_back("threshold " + std::get<0>(c) + " " + std::get<1>(c) + " " +
                    unidata::float_text(std::get<2>(c)));
    for (const auto& c : bools())
      out.push_back("bool " + std::get<1>(c) + " " + std::get<2>(c) + " " + std::get<3>(c) + " " +
                    std::get<4>(c) + " " + (std::get<5>(c) ? "1" : "0"));
    add_live_lines(out, device->live_values);
    return out;
  }
};

// Mode 1 as a lookup per rule: live_values[name], which enters a missing
// name as null.
std::vector<std::string> expected_mode1(Json::Value live,
                                        const std::map<std::string, std::string>& rules) {
  std::vector<std::string> out;
  // Kept apart from the lines, because the outcome lists the line or error first and the calls
  // after it.
  std::vector<std::string> calls;
  std::string error;
  try {
    for (const auto& rule : rules) {
      // live is the function's own copy, so the null members entered here do not reach the caller
      // but do appear in the live lines at the end.
      const Json::Value& value = live[rule.first];
      if (value.isNull()) continue;
      std::string check_id = rule.second;
      // Needs an identifier of at least nine characters, which the test that calls this provides.
      check_id[3] = '6';
      check_id[8] = '1';
      calls.push_back("threshold " + check_id + " " + rule.first + " " +
                      unidata::float_text(value.asFloat()));
    }
  } catch (const Json::Exception& e) {
    error = std::string("error ") + e.what();
  }
  // The batch size line comes after the rules, so a round that fails in them does not print it.
  if (error.empty()) out.push_back("line rvSize is 0");
  if (!error.empty()) out.push_back(error);
  out.insert(out.end(), calls.begin(), calls.end());
  add_live_lines(out, live);
  return out;
}

// Mode 5 as a lookup per rule that enters nothing.
std::vector<std::string> expected_mode5(const Json::Value& live, const unidata::LimitTable& up) {
  std::vector<std::string> out{"line rvSize is 0"};
  for (const auto& rule : up) {
    // The library's find() may be asked only on an object or null, so text and arrays must be
    // turned away first.
    if (!live.isObject()) break;
    const Json::Value* value = live.find(rule.first.data(), rule.first.data() + rule.first.size());
    if (value == nullptr || !value->isNumeric()) continue;
    const std::string v = unidata::float_text(value->asFloat());
    // The two spaces enclose the empty detail text, and 0 is the flag: the limits of 1e30 are out
    // of reach for the live values used here.
    out.push_back("bool " + rule.first + " " + std::get<0>(rule.second) + " " + v + "  0");
  }
  add_live_lines(out, live);
  return out;
}

TEST_P(LiveWalkTest, Mode1CallsAndEntersWhatALookupPerRuleDid) {
  const LiveWalkCase& c = GetParam();
  init(1);
  std::map<std::string, std::string> ids;
  int n = 0;
  for (const std::string& name : c.rules) {
    // Starting at 1000 keeps each identifier at nine characters, from 100201000 to 100201299 for
    // the longest case, so no rule is skipped for its length.
    const std::string id = "10020" + std::to_string(1000 + n++);
    device->ai_rules[name] = {id, name};
    ids[name] = id;
  }
  device->live_values = c.live;
  const std::vector<std::string> expected = expected_mode1(c.live, ids);

  EXPECT_EQ(round_outcome(), expected);
  // The first round may have added null members. A second round over them must give the same calls
  // and add nothing more. Live values that are still no object end the test here.
  if (!device->live_values.isObject()) return;
  controller->clear();
  EXPECT_EQ(round_outcome(), expected_mode1(device->live_values, ids)) << "the next round";
}

TEST_P(LiveWalkTest, Mode5CallsWhatALookupPerRuleDidAndEntersNothing) {
  const LiveWalkCase& c = GetParam();
  init(5);
  int n = 0;
  for (const std::string& name : c.rules)
    device->up_limits[name] = {"A" + std::to_string(n++), 1e30f, 1e30f, false, 2};
  device->live_values = c.live;

  // The expected text is built from the original live values, so a member added by the round would
  // show up.
  EXPECT_EQ(round_outcome(), expected_mode5(c.live, device->up_limits));
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, LiveWalkTest, testing::ValuesIn(kLiveWalkCases),
                         RowName());

// While std::cout formats otherwise than from the start, the comparison line
// is still what inserting its parts one by one writes.
TEST_F(RuleEvaluationTest, Mode3LineFollowsTheStreamsFormat) {
  init(3);
  device->alarm_rules["Ua_high"] = "100200301001,upper";
  device->alarm_levels["100200301001"] = 2;
  device->alarm_values["100200301001"] = 250.5f;
  device->live_values["Ua"] = 251.25;
  // Sets the format on std::cout itself, since that is the stream the round writes to, and returns
  // the round's first line, which is the comparison line.
  const auto line_with = [&](const std::function<void(std::ostream&)>& format) {
    format(std::cout);
    const Lines lines = round();
    // Copies the formatting of a fresh stream back to std::cout, or the settings would leak into
    // later rounds and tests. copyfmt does not touch the error bits, so clear() resets those.
    std::cout.copyfmt(std::ios(nullptr));
    std::cout.clear();
    return lines.empty() ? std::string() : lines.front();
  };
  // Only the level and the threshold are inserted as numbers and follow the format: with showpos
  // they read +2 and +250.5. The live value is inserted as text and stays 251.25.
  const std::function<void(std::ostream&)> formats[] = {
      [](std::ostream& o) { o << std::showpos; },
      [](std::ostream& o) { o << std::scientific; },
      [](std::ostream& o) { o.precision(2); },
      [](std::ostream& o) { o << std::hex << std::uppercase; },
  };
  for (const auto& format : formats) {
    std::ostringstream expected;
    format(expected);
    expected << "dataName:"
             << "Ua"
             << " alarmId:"
             << "100200301001"
             << " alarmComp:"
             << "upper"
             << " level:" << 2 << " realvalue:"
             << "251.25"
             << " vs " << 250.5f;
    EXPECT_EQ(line_with(format), expected.str());
  }
  // With no format set the line is back to its usual form, which also shows that each pass above
  // restored the stream.
  EXPECT_EQ(line_with([](std::ostream&) {}),
            "dataName:Ua alarmId:100200301001 alarmComp:upper level:2 realvalue:251.25 vs 250.5");
}

// --- Modes without rules --------------------------------------------------

class NoRuleModeTest : public RuleEvaluationTest, public testing::WithParamInterface<int> {};

// Rules of all three kinds are set up so that they would act in their own mode; the upper limit of
// 0, for one, is well below 230. Nothing may come of them here, while publishing, the device's own
// check, the batch and the history go on.
TEST_P(NoRuleModeTest, EvaluatesNothingAndDoesNotAskForLiveValues) {
  init(GetParam());
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->alarm_rules["Ua_high"] = "100200301001,notequal";
  device->alarm_levels["100200301001"] = 2;
  device->up_limits["Ua"] = {"100200301001", 0.0f, 0.0f, false, 2};
  device->ao_report_settings["100600301"] = report_any_change();
  device->live_values["Ua"] = 230.0;

  EXPECT_EQ(round(), Lines{"rvSize is 0"});

  EXPECT_EQ(device->gen_json_calls, 0);
  EXPECT_EQ(device->check_hook_calls, 1);
  EXPECT_EQ(controller->log, (Log{"send_sp", "batch", "history"}));
  EXPECT_EQ(device->live_values.size(), 1u);
  // An evaluated table would have set this flag.
  EXPECT_FALSE(std::get<3>(device->up_limits["Ua"]));
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, NoRuleModeTest, testing::Values(2, 4, 0, -1),
                         [](const testing::TestParamInfo<int>& row) {
                           // Test names may not contain a minus sign, so -1 becomes ModeMinus1.
                           return row.param < 0 ? "ModeMinus" + std::to_string(-row.param)
                                                : "Mode" + std::to_string(row.param);
                         });

// --- Where the rules run within a round -----------------------------------

// Notes, at every host call, whether the device's round lock was held.
class LockWatchingController : public RecordingController {
 public:
  // Not owned. It must point to the device's lock before the first host call arrives, as note()
  // uses it without a check.
  std::mutex* round_lock = nullptr;
  // One entry per host call in the order of the calls, so it can be laid beside the log.
  std::vector<bool> lock_held;

  void on_send_sp(const ORNVDevice& d, int id, const unsigned char* bytes, unsigned long length,
                  bool urgent) override {
    RecordingController::on_send_sp(d, id, bytes, length, urgent);
    note();
  }
  void on_save_history(const ORNVDevice& d, const unsigned char* bytes,
                       unsigned long length) override {
    RecordingController::on_save_history(d, bytes, length);
    note();
  }
  void on_check_threshold(const ORNVDevice& d, const std::string& id, const std::string& text,
                          float value, int kind) override {
    RecordingController::on_check_threshold(d, id, text, value, kind);
    note();
  }
  void on_check_threshold_bool(const ORNVDevice& d, int level, const std::string& id,
                               const std::string& alarm_id, const std::string& caption,
                               const std::string& detail, bool active,
                               unsigned short kind) override {
    RecordingController::on_check_threshold_bool(d, level, id, alarm_id, caption, detail, active,
                                                 kind);
    note();
  }
  void on_ao_report(const ORNVDevice& d, const std::string& id, float value) override {
    RecordingController::on_ao_report(d, id, value);
    note();
  }
  bool on_batch_check_threshold(const ORNVDevice& d,
                                const std::vector<rule_value>& results) override {
    const bool result = RecordingController::on_batch_check_threshold(d, results);
    note();
    return result;
  }

 private:
  // The test runs in another thread because the thread making the host call may itself hold the
  // lock.
  void note() { lock_held.push_back(locked_elsewhere(*round_lock)); }
};

struct OrderCase {
  const char* name;
  int mode;
  Log log;
  std::vector<bool> lock_held;  // per host call, gen_json not counted
};

// The lock covers gathering the live values and walking the rules, and nothing else. In mode 1 the
// threshold and the report are made under it, while publishing, the device's own check, the batch
// and the history are not. gen_json is in the log but makes no host call, so each lock list is one
// shorter than its log.
const OrderCase kOrderCases[] = {
    {"Mode1",
     1,
     {"send_sp", "threshold_bool", "gen_json", "threshold", "ao_report", "batch", "history"},
     {false, false, true, true, false, false}},
    {"Mode3",
     3,
     {"send_sp", "threshold_bool", "gen_json", "threshold_bool", "batch", "history"},
     {false, false, true, false, false}},
    {"Mode5",
     5,
     {"send_sp", "threshold_bool", "gen_json", "threshold_bool", "batch", "history"},
     {false, false, true, false, false}},
};

class RoundOrderTest : public RuleEvaluationTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(RoundOrderTest, PublishThenOwnChecksThenRulesUnderLockThenBatchThenHistory) {
  const OrderCase& c = GetParam();
  auto watcher = std::make_shared<LockWatchingController>();
  // Set before the watcher becomes the controller, so that no call meets a null pointer.
  watcher->round_lock = &device->round_lock;
  controller = watcher;
  init(c.mode);
  // Lets the device's own check raise an alarm, which puts a threshold_bool in the log ahead of
  // the rules.
  device->hook_alarm = true;
  // The device writes gen_json into the same log as the host calls, which fixes its place between
  // them.
  device->journal = &watcher->log;
  device->ai_rules["Ua"] = {"100200301", "Ua"};
  device->ao_report_settings["100600301"] = report_any_change();
  device->alarm_rules["Ua_high"] = "100200301001,upper";
  device->alarm_levels["100200301001"] = 2;
  device->up_limits["Ua"] = {"100200301001", 253.0f, 250.0f, false, 2};
  device->live_values["Ua"] = 230.0;
  device->rule_results.resize(2);
  // Discards whatever was noted during the set-up, so that the list matches the calls of this one
  // round.
  watcher->lock_held.clear();

  const Lines lines = round();

  EXPECT_EQ(watcher->log, c.log);
  EXPECT_EQ(watcher->lock_held, c.lock_held);
  EXPECT_EQ(lines.back(), "rvSize is 2");
  ASSERT_EQ(watcher->batch_calls.size(), 1u);
  EXPECT_EQ(watcher->batch_calls[0].results.size(), 2u);
  EXPECT_TRUE(device->rule_results.empty());
  // Free again after the round, or the next one could not start.
  EXPECT_FALSE(locked_elsewhere(device->round_lock));
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, RoundOrderTest, testing::ValuesIn(kOrderCases), RowName());

// --- The meter over real frames, with the shipped examples ----------------

ORNVDevice::BAOSetting absolute_and_period(float delta, float minutes) {
  ORNVDevice::BAOSetting s = report_any_change(0.0f);
  s.abs_delta = delta;
  s.period_enabled = true;
  s.period_minutes = minutes;
  // The 15-minute period starts now, so it cannot fall due during a test. The first report comes
  // from the absolute band around the reference of 0.
  s.last_report_time = static_cast<uint32_t>(std::time(nullptr));
  return s;
}

ORNVDevice::BAOSetting percent_band(float delta) {
  ORNVDevice::BAOSetting s = report_any_change(0.0f);
  // The starting setting has the absolute criterion on with no width, which would report any
  // change and hide the percent band.
  s.abs_enabled = false;
  s.percent_enabled = true;
  s.percent_delta = delta;
  return s;
}

// The host's tables for the examples. Every analog rule of a phase voltage is
// checked under 100600301 (characters 3 and 8 of its identifier set to 6 and
// 1), so that one entry is the fallback of all three rules.
void mode1_host(PMX4410TQ& d) {
  for (const char* id : {"321610401001", "321610401002", "321610401003"})
    d.ao_report_settings[id] = absolute_and_period(2.0f, 15.0f);
  d.ao_report_settings["100600301"] = percent_band(1.0f);
}
void mode2_host(PMX4410TQ& d) {
  // In mode 2 the meter calls the host for an alarm that has a level, so both are given one here.
  d.alarm_levels = {{"121230010010", 1}, {"121230020010", 2}};
}
void mode3_host(PMX4410TQ& d) {
  d.alarm_levels = {{"100200301001", 2}, {"100200301002", 2}, {"100200303002", 1}};
  // The rules and their words come from the settings file, while the thresholds they compare with
  // are the host's to fill in.
  d.alarm_values = {{"100200301001", 250.0f}, {"100200301002", 190.0f}, {"100200303002", 190.0f}};
}
// Stands in the table where no host data is needed, so that each case can be called in the same
// way.
void no_host(PMX4410TQ&) {}

struct MeterRoundCase {
  const char* name;
  const char* settings;
  // Called after init(), on the device the round will use.
  void (*host)(PMX4410TQ&);
  // Raw readings in ten-thousandths of a volt, so 2315000 is 231.5 V.
  uint32_t ua, ub, uc;
  Lines lines;  // after the five payload lines
  std::vector<BoolCall> bools;
  std::vector<ThresholdCall> thresholds;
  std::vector<ReportCall> reports;
  Log log;
};

// Each phase gives a threshold check, a change report and a second threshold check. With the
// example rule and the calls around them this makes 15 entries: seven thresholds and four reports
// among them.
Log mode1_log() {
  Log log{"send_sp", "threshold_bool"};
  for (int phase = 0; phase < 3; ++phase)
    log.insert(log.end(), {"threshold", "ao_report", "threshold"});
  log.insert(log.end(), {"threshold", "ao_report"});  // the example's one AI rule
  log.insert(log.end(), {"batch", "history"});
  return log;
}

// In mode 1 the rule on Uc is checked under 100600301, since 100200303 has both characters
// replaced, but reported under its own identifier. In mode 3, 251 is above 250 but not below 190,
// and 185 is below 190. In mode 5, 254 reaches the limit of 253 and 186.5 the lower limit of 187;
// the other rules make their calls with the flag off.
const MeterRoundCase kMeterRoundCases[] = {
    {"Mode1",
     "mode1.json",
     mode1_host,
     2300000,
     2315000,
     2290000,
     {"b_mode_:1", "rvSize is 0"},
     {{1, "p41_44_0", "321415001", "输入电源中断", "输入电源中断 UA:230 UB:231.5 UC:229", false,
       1}},
     {{"321610401001", "", 230.0f, 1},
      {"321610101001", "", 230.0f, 1},
      {"321610401002", "", 231.5f, 1},
      {"321610201001", "", 231.5f, 1},
      {"321610401003", "", 229.0f, 1},
      {"321610301001", "", 229.0f, 1},
      {"100600301", "Uc", 229.0f, 1}},
     {{"321610401001", 230.0f},
      {"321610401002", 231.5f},
      {"321610401003", 229.0f},
      {"100200303", 229.0f}},
     mode1_log()},
    {"Mode2",
     "mode2.json",
     mode2_host,
     2300000,
     2300000,
     0,
     {"b_mode_:2", "rvSize is 0"},
     {{1, "121230010010", "121230010010", "智能电表交流输入停电告警",
       "输入电源中断 UA:230 UB:230 UC:0", true, 1},
      {2, "121230020010", "121230020010", "智能电表交流输入缺单相告警",
       "缺单相告警 UA:230 UB:230 UC:0", true, 1}},
     {},
     {},
     {"send_sp", "threshold_bool", "threshold_bool", "batch", "history"}},
    {"Mode3",
     "mode3.json",
     mode3_host,
     2510000,
     2300000,
     1850000,
     {"b_mode_:3",
      "dataName:Ua alarmId:100200301001 alarmComp:upper level:2 realvalue:251.0 vs 250",
      "dataName:Ua alarmId:100200301002 alarmComp:lower level:2 realvalue:251.0 vs 190",
      "dataName:Uc alarmId:100200303002 alarmComp:lower level:1 realvalue:185.0 vs 190",
      "rvSize is 0"},
     {{2, "100200301001", "100200301001", "Ua", "7;100200301;1;251.0", true, 1},
      {2, "100200301002", "100200301002", "Ua", "8;100200301;1;251.0", false, 1},
      {1, "100200303002", "100200303002", "Uc", "9;100200303;1;185.0", true, 1}},
     {},
     {},
     {"send_sp", "threshold_bool", "threshold_bool", "threshold_bool", "batch", "history"}},
    {"Mode5",
     "mode5.json",
     no_host,
     2540000,
     2300000,
     1865000,
     {"b_mode_:5", "rvSize is 0"},
     {{2, "Ua", "100200301001", "254", "当前值254高于阈值:253", true, 1},
      {2, "Ub", "100200302001", "230", "", false, 1},
      {2, "Uc", "100200303001", "186.5", "", false, 1},
      {2, "Ua", "100200301003", "254", "", false, 1},
      {2, "Ub", "100200302003", "230", "", false, 1},
      {2, "Uc", "100200303003", "186.5", "当前值186.5低于阈值:187", true, 1}},
     {},
     {},
     {"send_sp", "threshold_bool", "threshold_bool", "threshold_bool", "threshold_bool",
      "threshold_bool", "threshold_bool", "batch", "history"}},
};

// The meter with the shipped rule files in its working directory.
class MeterExampleTest : public MeterFixture {
 protected:
  void SetUp() override {
    // Has to come first, because it provides the scratch directory that the rule files are copied
    // into.
    MeterFixture::SetUp();
    std::filesystem::copy(examples_dir() / "ini", scratch.path() / "ini",
                          std::filesystem::copy_options::recursive);
  }
};

class MeterRoundTest : public MeterExampleTest,
                       public testing::WithParamInterface<MeterRoundCase> {};

TEST_P(MeterRoundTest, ExampleSettingsGiveExactlyTheseHostCalls) {
  const MeterRoundCase& c = GetParam();
  ASSERT_TRUE(init(read_text(examples_dir() / "settings" / c.settings)));
  // The tables are filled on the device after init(), and the controller is cleared next so that
  // only calls of the round are counted.
  c.host(*device);
  controller->clear();
  FakeMeter meter;
  meter.set_pair(366, c.ua);
  meter.set_pair(368, c.ub);
  meter.set_pair(370, c.uc);

  const Lines lines = run_round(meter);

  // The meter prints the same payload line five times in each round before the lines that the case
  // lists.
  Lines expected(5, "PMX4410TQ::process_payload len");
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(bool_calls(*controller, device.get()), c.bools);
  EXPECT_EQ(threshold_calls(*controller, device.get()), c.thresholds);
  EXPECT_EQ(report_calls(*controller, device.get()), c.reports);
  EXPECT_EQ(controller->log, c.log);
}

INSTANTIATE_TEST_SUITE_P(RuleEvaluation, MeterRoundTest, testing::ValuesIn(kMeterRoundCases),
                         RowName());

// A second round with the same readings: the same checks, but no change is due.
TEST_F(MeterExampleTest, Mode1SecondRoundWithSameReadingsReportsNoChange) {
  ASSERT_TRUE(init(read_text(examples_dir() / "settings" / "mode1.json")));
  mode1_host(*device);
  FakeMeter meter;
  meter.set_pair(366, 2300000);
  meter.set_pair(368, 2315000);
  meter.set_pair(370, 2290000);
  // Makes the readings the new references and adds the entry for 100200303, copied from its
  // fallback. The second round is judged against these.
  run_round(meter);
  controller->clear();

  run_round(meter);

  // All checks are made again, as many as in the first round; only the reports depend on a change.
  EXPECT_EQ(controller->threshold_calls.size(), 7u);
  EXPECT_TRUE(controller->ao_report_calls.empty());
}

TEST_F(MeterExampleTest, MeterLiveValuesAreWhatTheQueriesReturn) {
  ASSERT_TRUE(init(R"({"appSetting": {"b_mode": 1}})"));
  FakeMeter meter;
  meter.set_pair(366, 2201000);
  meter.set_pair(368, 2300000);
  meter.set_pair(370, 1199999);
  meter.set_pair(372, 123);
  meter.set_pair(374, 10000);
  // The largest raw value, next to small and uneven ones, so that rounding to float would show if
  // the two ways of reading differed.
  meter.set_pair(376, 0xFFFFFFFFu);

  run_round(meter);

  const Json::Value& live = device->live_values;
  ASSERT_EQ(live.getMemberNames(), (std::vector<std::string>{"Ia", "Ib", "Ic", "Ua", "Ub", "Uc"}));
  for (const std::string& name : live.getMemberNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(live[name].type(), Json::realValue);
    // Compared exactly: the live value has to be the same float that Get_Value returns, merely
    // widened to double.
    EXPECT_EQ(live[name].asDouble(), static_cast<double>(device->Get_Value(0, name)));
  }
  // 220.1f widened is about 220.1000061 and not the double 220.1, so a division done in double
  // would fail here.
  EXPECT_EQ(live["Ua"].asDouble(), static_cast<double>(220.1f));
}

TEST_F(MeterExampleTest, MeterModeWithoutRulesLeavesLiveValuesAlone) {
  ASSERT_TRUE(init(R"({"appSetting": {"b_mode": 2}})"));
  FakeMeter meter;
  meter.set_pair(366, 2300000);

  run_round(meter);

  EXPECT_TRUE(device->live_values.isNull());
}

// Phase C not wired and at 0 V: once the settings say so, no rule of any mode
// reports phase C's voltage or current, though each example has a rule on Uc.
TEST_F(MeterExampleTest, UnwiredPhaseFeedsNoRule) {
  const struct {
    const char* settings;
    void (*host)(PMX4410TQ&);
  } cases[] = {{"mode1.json", mode1_host}, {"mode3.json", mode3_host}, {"mode5.json", no_host}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The qualified call runs only the base set-up, giving each settings file a fresh start.
    // Copying the rule files again would throw if they were already there.
    MeterFixture::SetUp();
    // Parsed into a JSON value, so that the same settings can be changed and written out again for
    // the second half.
    Json::Value settings = parse_json(read_text(examples_dir() / "settings" / c.settings));
    ASSERT_TRUE(init(Json::writeString(Json::StreamWriterBuilder(), settings)));
    c.host(*device);
    FakeMeter meter;
    // The pair at 370, phase C's voltage, is left unset.
    meter.set_pair(366, 2300000);
    meter.set_pair(368, 2300000);
    meter.set_pair(372, 50000);
    meter.set_pair(376, 0);
    run_round(meter);
    // Phase C shows up in different fields by mode: as the text in mode 1, as the id in mode 5,
    // and in mode 3 only through the alarm identifier, because both ids of the call carry that.
    // Each comparison adds 0 or 1.
    const auto count_phase_c = [&] {
      std::size_t phase_c_calls = 0;
      for (const auto& call : controller->threshold_calls)
        phase_c_calls += call.text == "Uc" || call.text == "Ic";
      for (const auto& call : controller->threshold_bool_calls)
        phase_c_calls += call.id == "Uc" || call.id == "Ic" || call.alarm_id == "100200303002";
      return phase_c_calls;
    };
    // Proves that the count can find phase C at all; without this, the zero further down would
    // mean nothing.
    EXPECT_GT(count_phase_c(), 0u) << "wired, phase C at 0 V is reported";

    settings["appSetting"]["has_c"] = "0";
    ASSERT_TRUE(init(Json::writeString(Json::StreamWriterBuilder(), settings)));
    // Filled in again for the device as it is after the second init(), so both halves have the
    // same host tables.
    c.host(*device);
    controller->clear();
    run_round(meter);

    EXPECT_EQ(count_phase_c(), 0u);
    EXPECT_FALSE(device->live_values.isMember("Ic"));
    // Covers both outcomes for Uc: absent, or entered as null by the mode 1 rule that looked for
    // it.
    EXPECT_TRUE(device->live_values.get("Uc", Json::Value()).isNull());
    EXPECT_EQ(device->live_values["Ua"].asDouble(), 230.0) << "wired phases keep their values";
  }
}

}  // namespace
}  // namespace testing_support
