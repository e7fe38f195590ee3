// Analog change reporting: when a value is due for a report, which entry holds
// the reference, and what the host is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_device.h"

namespace testing_support {
namespace {

using BAOSetting = ORNVDevice::BAOSetting;

// Comparing a NaN with < or > gives false, and it is not equal even to itself. A band test written
// as "outside if above or below" therefore never fires for it, and the checks below need a matcher
// that takes two NaNs as equal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// All eight fields of a report setting; the reference time is given as an age
// in seconds before now.
struct Setting {
  bool abs_enabled = false;
  float abs_delta = 0.0f;
  bool percent_enabled = false;
  float percent_delta = 0.0f;
  bool period_enabled = false;
  float period_minutes = 0.0f;
  // Subtracted from the clock in make(), so a positive age lies in the past and 0 means the last
  // report was just now.
  long age_seconds = 0;
  float last_value = 0.0f;

  // The clock is read here and not when the Setting is built. The case table below is filled
  // before any test runs, so its ages only stay true because each test calls make() itself.
  BAOSetting make() const {
    BAOSetting s;
    s.abs_enabled = abs_enabled;
    s.abs_delta = abs_delta;
    s.percent_enabled = percent_enabled;
    s.percent_delta = percent_delta;
    s.period_enabled = period_enabled;
    s.period_minutes = period_minutes;
    // With the clock at 1000 and an age of 61 the stored time is 939. The subtraction runs in the
    // wide time type and is narrowed to the entry's 32 bits afterwards.
    s.last_report_time = static_cast<uint32_t>(std::time(nullptr) - age_seconds);
    s.last_value = last_value;
    return s;
  }
};

// Leaves the percent and period criteria off, so a case built with it is decided by the absolute
// band alone. The other one-criterion builders work the same way.
Setting absolute(float delta, float reference) {
  Setting s;
  s.abs_enabled = true;
  s.abs_delta = delta;
  s.last_value = reference;
  return s;
}

Setting percent(float delta, float reference) {
  Setting s;
  s.percent_enabled = true;
  s.percent_delta = delta;
  s.last_value = reference;
  return s;
}

// The two times have different units: the period is in minutes and the age in seconds. Half a
// minute with an age of 45 is overdue, since 45 exceeds 30.
Setting period(float minutes, long age_seconds, float reference) {
  Setting s;
  s.period_enabled = true;
  s.period_minutes = minutes;
  s.age_seconds = age_seconds;
  s.last_value = reference;
  return s;
}

// Gives a deltaless entry with every criterion off, to show that neither a large change nor a long
// wait counts unless a criterion is enabled.
Setting all_off(float reference) {
  Setting s;
  s.age_seconds = 100000;  // long overdue, were the period on
  s.last_value = reference;
  return s;
}

// Both bands share the one reference taken by absolute(). With both deltas 0 they have no width,
// so any ordinary number other than the reference would be due.
Setting all_on_but_period(float abs_delta, float percent_delta, float reference) {
  Setting s = absolute(abs_delta, reference);
  s.percent_enabled = true;
  s.percent_delta = percent_delta;
  return s;
}

// Compares exactly, the time included. That works because callers keep the one setting they stored
// and compare with it; a second make() could fall in the next second. A field added to the setting
// must be added here, or a change in it goes unnoticed.
void expect_same(const BAOSetting& actual, const BAOSetting& expected) {
  EXPECT_EQ(actual.abs_enabled, expected.abs_enabled);
  EXPECT_EQ(actual.abs_delta, expected.abs_delta);
  EXPECT_EQ(actual.percent_enabled, expected.percent_enabled);
  EXPECT_EQ(actual.percent_delta, expected.percent_delta);
  EXPECT_EQ(actual.period_enabled, expected.period_enabled);
  EXPECT_EQ(actual.period_minutes, expected.period_minutes);
  EXPECT_EQ(actual.last_report_time, expected.last_report_time);
  EXPECT_EQ(actual.last_value, expected.last_value);
}

// Holds the device in mode 1 and wraps the decision so that a test can check the report time. A
// test stores entries in the device's table, calls report(), then looks at the result, the table
// and the recorded host calls.
class ChangeReportTest : public TestDeviceFixture {
 protected:
  void SetUp() override {
    TestDeviceFixture::SetUp();
    init(1);
  }

  // Calls the decision and notes the clock around it.
  bool report(const std::string& fallback_id, const std::string& report_id, float value) {
    // The call stamps the entry with the current second, which may turn over while it runs.
    // Reading the clock on both sides gives a range that holds the stamp, where one exact time
    // would fail now and then.
    before_ = static_cast<uint32_t>(std::time(nullptr));
    const bool result = device->CheckAOReport(fallback_id, report_id, value);
    after_ = static_cast<uint32_t>(std::time(nullptr));
    return result;
  }

  // The entry was just made the reference of a report of `value`.
  void expect_new_reference(const BAOSetting& entry, float value) const {
    // The period criterion can make a NaN the new reference, and a plain equality check would then
    // fail on the right value.
    EXPECT_THAT(entry.last_value, testing::NanSensitiveFloatEq(value));
    // Both bounds are inclusive because all three clock readings usually fall in the same second.
    EXPECT_GE(entry.last_report_time, before_);
    EXPECT_LE(entry.last_report_time, after_);
  }

  // Overwritten by each report(), so the time of an entry has to be checked before the next call.
  uint32_t before_ = 0;
  uint32_t after_ = 0;
};

struct CriterionCase {
  const char* name;
  Setting setting;
  float value;
  // Decides both halves of the test: the returned result, and whether the entry changes and the
  // host is told.
  bool due;
};

// The bands include their edges. 230 with a delta of 2 keeps 228 to 232 quiet and reports 232.5;
// 200 with 10 percent keeps 180 to 220 quiet. A percentage of a zero reference is a band of no
// width, so 0.001 is already due. NaN passes the bands without a report, but the period ignores
// the value and reports it.
const CriterionCase kCriterionCases[] = {
    {"AbsAtUpperBand", absolute(2.0f, 230.0f), 232.0f, false},
    {"AbsAtLowerBand", absolute(2.0f, 230.0f), 228.0f, false},
    {"AbsAboveBand", absolute(2.0f, 230.0f), 232.5f, true},
    {"AbsBelowBand", absolute(2.0f, 230.0f), 227.5f, true},
    {"AbsZeroSameValue", absolute(0.0f, 230.0f), 230.0f, false},
    {"AbsZeroSmallRise", absolute(0.0f, 230.0f), 230.01f, true},
    {"AbsZeroSmallFall", absolute(0.0f, 230.0f), 229.99f, true},
    {"PercentAtUpperBand", percent(10.0f, 200.0f), 220.0f, false},
    {"PercentAtLowerBand", percent(10.0f, 200.0f), 180.0f, false},
    {"PercentAboveBand", percent(10.0f, 200.0f), 220.1f, true},
    {"PercentBelowBand", percent(10.0f, 200.0f), 179.9f, true},
    {"PercentZeroReferenceZero", percent(10.0f, 0.0f), 0.0f, false},
    {"PercentZeroReferenceRise", percent(10.0f, 0.0f), 0.001f, true},
    {"PercentZeroReferenceFall", percent(10.0f, 0.0f), -0.001f, true},
    // Reference -10 with 10 %: upper bound -11 lies below lower bound -9.
    {"PercentNegativeReferenceSame", percent(10.0f, -10.0f), -10.0f, true},
    {"PercentNegativeReferenceFar", percent(10.0f, -10.0f), -100.0f, true},
    {"PercentNegativeReferencePositive", percent(10.0f, -10.0f), 5.0f, true},
    {"PeriodOverdue", period(1.0f, 61, 230.0f), 230.0f, true},
    {"PeriodRunning", period(1.0f, 30, 230.0f), 230.0f, false},
    {"PeriodFractionOverdue", period(0.5f, 45, 230.0f), 230.0f, true},
    {"PeriodFractionRunning", period(0.5f, 10, 230.0f), 230.0f, false},
    {"AllOffBigChange", all_off(230.0f), 1000.0f, false},
    {"NotANumberFailsBands", all_on_but_period(0.0f, 0.0f, 230.0f), kNaN, false},
    {"NotANumberOnlyByPeriod", period(1.0f, 61, 230.0f), kNaN, true},
};

class ChangeReportCriterionTest : public ChangeReportTest,
                                  public testing::WithParamInterface<CriterionCase> {};

// The same identifier serves as fallback and as report entry, so the existing entry decides and no
// copy is made.
TEST_P(ChangeReportCriterionTest, ReportsOnlyWhenDue) {
  const CriterionCase& c = GetParam();
  const BAOSetting original = c.setting.make();
  device->ao_report_settings["100200301"] = original;

  EXPECT_EQ(report("100200301", "100200301", c.value), c.due);

  // Stops the test if an entry was added or lost, before the entry is read below.
  ASSERT_EQ(device->ao_report_settings.size(), 1u);
  const BAOSetting& entry = device->ao_report_settings.at("100200301");
  if (c.due) {
    ASSERT_EQ(controller->ao_report_calls.size(), 1u);
    EXPECT_EQ(controller->ao_report_calls[0].id, "100200301");
    EXPECT_THAT(controller->ao_report_calls[0].value, testing::NanSensitiveFloatEq(c.value));
    expect_new_reference(entry, c.value);
  } else {
    EXPECT_TRUE(controller->ao_report_calls.empty());
    expect_same(entry, original);
  }
  // The log gets one line per host call, so equal sizes mean that no call of another kind was
  // made.
  EXPECT_EQ(controller->log.size(), controller->ao_report_calls.size());
}

INSTANTIATE_TEST_SUITE_P(ChangeReport, ChangeReportCriterionTest,
                         testing::ValuesIn(kCriterionCases), RowName());

// 231 is within 2 of 230, so nothing is due, yet the entry is made. It keeps the fallback's
// reference of 230 and does not take 231; otherwise a slow drift would move the reference along
// and never be reported.
TEST_F(ChangeReportTest, NewEntryCopiesFallbackWhenNotDue) {
  const BAOSetting fallback = absolute(2.0f, 230.0f).make();
  device->ao_report_settings["100600301"] = fallback;

  EXPECT_FALSE(report("100600301", "100200301", 231.0f));

  ASSERT_EQ(device->ao_report_settings.count("100200301"), 1u);
  expect_same(device->ao_report_settings.at("100200301"), fallback);
  expect_same(device->ao_report_settings.at("100600301"), fallback);
  EXPECT_TRUE(controller->ao_report_calls.empty());
}

// 240 is 10 away from the fallback's 230 and so is due. Only the copy takes 240 and the new time.
// The fallback keeps 230, because other identifiers may still start from it.
TEST_F(ChangeReportTest, NewEntryTakesNewReferenceWhenDueAndFallbackKeepsItsOwn) {
  const BAOSetting fallback = absolute(2.0f, 230.0f).make();
  device->ao_report_settings["100600301"] = fallback;

  EXPECT_TRUE(report("100600301", "100200301", 240.0f));

  const BAOSetting& made = device->ao_report_settings.at("100200301");
  EXPECT_TRUE(made.abs_enabled);
  EXPECT_EQ(made.abs_delta, 2.0f);
  EXPECT_FALSE(made.percent_enabled);
  EXPECT_FALSE(made.period_enabled);
  expect_new_reference(made, 240.0f);
  expect_same(device->ao_report_settings.at("100600301"), fallback);
  ASSERT_EQ(controller->ao_report_calls.size(), 1u);
  EXPECT_EQ(controller->ao_report_calls[0].id, "100200301");
  EXPECT_EQ(controller->ao_report_calls[0].value, 240.0f);

  // From now on the new entry decides on its own reference: 241 is within 2 of
  // 240 although it is far from the fallback's 230.
  controller->clear();
  EXPECT_FALSE(report("100600301", "100200301", 241.0f));
  EXPECT_TRUE(controller->ao_report_calls.empty());
}

// The fallback alone would report 500, having a band of no width around 0. The own entry has every
// criterion off, so the quiet result shows which of the two was asked.
TEST_F(ChangeReportTest, OwnEntryWinsOverFallback) {
  device->ao_report_settings["100600301"] = absolute(0.0f, 0.0f).make();
  const BAOSetting own = all_off(230.0f).make();
  device->ao_report_settings["100200301"] = own;

  EXPECT_FALSE(report("100600301", "100200301", 500.0f));

  expect_same(device->ao_report_settings.at("100200301"), own);
  EXPECT_TRUE(controller->ao_report_calls.empty());
}

// The table holds an entry under a third identifier that would report any change. The size and
// both counts show that the search itself inserts nothing, as indexing a map with a missing key
// would.
TEST_F(ChangeReportTest, NoEntryForEitherIdentifierIsNotDueAndAddsNothing) {
  device->ao_report_settings["321610401001"] = absolute(0.0f, 0.0f).make();

  EXPECT_FALSE(report("100600301", "100200301", 230.0f));

  EXPECT_EQ(device->ao_report_settings.size(), 1u);
  EXPECT_EQ(device->ao_report_settings.count("100600301"), 0u);
  EXPECT_EQ(device->ao_report_settings.count("100200301"), 0u);
  EXPECT_TRUE(controller->log.empty());
}

// A setting the host makes with ao_report_settings[id] starts all zero, even
// in memory that held something else: the checks never read an indeterminate
// delta, period, time or reference.
TEST(ChangeReportSetting, NewSettingIsAllZero) {
  // Raw bytes with the right alignment, so that the test chooses what the memory held before the
  // setting is made in it.
  alignas(BAOSetting) unsigned char storage[sizeof(BAOSetting)];
  std::memset(storage, 0xA5, sizeof storage);
  // Written without parentheses on purpose to keep plain default initialization. With "()" the
  // language may zero the members first, and a member lacking its own initializer would then go
  // unnoticed.
  const BAOSetting* d = new (storage) BAOSetting;
  EXPECT_FALSE(d->abs_enabled);
  EXPECT_EQ(d->abs_delta, 0.0f);
  EXPECT_FALSE(d->percent_enabled);
  EXPECT_EQ(d->percent_delta, 0.0f);
  EXPECT_FALSE(d->period_enabled);
  EXPECT_EQ(d->period_minutes, 0.0f);
  EXPECT_EQ(d->last_report_time, 0u);
  EXPECT_EQ(d->last_value, 0.0f);
}

// 300 breaks all three criteria at once: the absolute band of 198 to 202, the percent band of 180
// to 220, and a one-minute period that began 120 seconds ago. Still the host hears of it once.
TEST_F(ChangeReportTest, SeveralCriteriaMakeOneReport) {
  Setting s = all_on_but_period(2.0f, 10.0f, 200.0f);
  s.period_enabled = true;
  s.period_minutes = 1.0f;
  s.age_seconds = 120;
  device->ao_report_settings["100200301"] = s.make();

  EXPECT_TRUE(report("100200301", "100200301", 300.0f));

  ASSERT_EQ(controller->ao_report_calls.size(), 1u);
  EXPECT_EQ(controller->ao_report_calls[0].value, 300.0f);
  EXPECT_EQ(controller->log, std::vector<std::string>{"ao_report"});
}

// A host that looks at the device's table while it is told of a report.
class ReferenceWatchingController : public RecordingController {
 public:
  void on_ao_report(const ORNVDevice& device, const std::string& id, float value) override {
    // Read during the call, since afterwards the table would look the same whichever came first.
    // at() works on a const device and throws if the entry is not there yet.
    seen_reference = device.ao_report_settings.at(id).last_value;
    seen_time = device.ao_report_settings.at(id).last_report_time;
    RecordingController::on_ao_report(device, id, value);
  }
  float seen_reference = 0.0f;
  uint32_t seen_time = 0;
};

// Were the host told first, it would see the old reference of 200 and a time one hour back. It
// sees 233 and a time within the call.
TEST_F(ChangeReportTest, ReferenceIsUpdatedBeforeTheHostIsTold) {
  auto watcher = std::make_shared<ReferenceWatchingController>();
  controller = watcher;
  // Run again after the controller is replaced, so that the device reports to the watcher.
  init(1);
  device->ao_report_settings["100200301"] = period(1.0f, 3600, 200.0f).make();

  EXPECT_TRUE(report("100200301", "100200301", 233.0f));

  ASSERT_EQ(watcher->ao_report_calls.size(), 1u);
  EXPECT_EQ(watcher->seen_reference, 233.0f);
  EXPECT_GE(watcher->seen_time, before_);
  EXPECT_LE(watcher->seen_time, after_);
}

}  // namespace
}  // namespace testing_support
