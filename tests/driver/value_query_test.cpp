// Value queries: the six names, the three refusals and their order.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "meter_fixture.h"

namespace {

using boost::posix_time::second_clock;
using boost::posix_time::seconds;
using testing_support::MeterFixture;

// The message of the std::out_of_range a query throws, or "" when it answers.
std::string refusal(const PMX4410TQ& meter, const std::string& name, unsigned channel = 0) {
  try {
    meter.Get_Value(channel, name);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

class ValueQuery : public MeterFixture {
 protected:
  void SetUp() override {
    MeterFixture::SetUp();
    device->set_monotonic_clock([this] { return now; });
  }

  // A record restored from the cache, which completes a round at `now`.
  void fresh_reading() {
    PMX4410TQ_Data_t r{};
    store_u32(r.Ua, 220 * 10000);
    store_u32(r.Ub, 2301000);
    store_u32(r.Uc, std::numeric_limits<uint32_t>::max());
    store_u32(r.Ia, 123);
    store_u32(r.Ib, 0);
    store_u32(r.Ic, 50000);
    testing_support::capture_lines([&] {
      ASSERT_TRUE(device->LoadFromCache(reinterpret_cast<const unsigned char*>(&r), sizeof r));
    });
    completed = now;
  }

  // The query of "Ua" when the monotonic clock stands `age` after the round.
  std::string at_age(std::chrono::milliseconds age) {
    now = completed + age;
    return refusal(*device, "Ua");
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point completed;
};

TEST_F(ValueQuery, BeforeAnyRoundEveryNameIsNotReady) {
  for (const char* name : {"Ua", "Ic", "nonsense", ""})
    EXPECT_EQ(refusal(*device, name), "数据未就绪") << name;
  device->last_round_time = second_clock::local_time() - seconds(3600);
  EXPECT_EQ(refusal(*device, "Ua"), "数据未就绪") << "not ready comes before stale";
  device->data_valid = true;
  EXPECT_EQ(refusal(*device, "Ua"), "数据已超时") << "valid, but no round completed here";
}

TEST_F(ValueQuery, NamesReturnTheScaledFields) {
  fresh_reading();
  struct {
    const char* name;
    float value;
  } const cases[] = {
      {"Ua", 220.0f}, {"Ub", 230.1f}, {"Uc", 4294967295.0f / 10000.0f}, {"Ia", 123.0f / 10000.0f},
      {"Ib", 0.0f},   {"Ic", 5.0f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(device->Get_Value(0, c.name), c.value) << c.name;
    EXPECT_FLOAT_EQ(device->Get_Value(99, c.name), c.value) << "the channel has no effect";
  }
  EXPECT_GT(device->Get_Value(0, "Uc"), 429496.0f) << "unsigned, never negative";
}

TEST_F(ValueQuery, UnknownNamesAreUnsupported) {
  fresh_reading();
  for (const char* name : {"ua", "UA", "Ua ", " Ua", "Uab", "U", "Pa", ""})
    EXPECT_EQ(refusal(*device, name), "不支持变量") << '"' << name << '"';
}

TEST_F(ValueQuery, SixtySecondsIsStillFreshSixtyOneIsStale) {
  using std::chrono::milliseconds;
  fresh_reading();
  const struct {
    long long age_ms;
    const char* outcome;
  } cases[] = {{0, ""}, {60000, ""}, {60999, ""}, {61000, "数据已超时"}, {3600000, "数据已超时"}};
  for (const auto& c : cases) EXPECT_EQ(at_age(milliseconds(c.age_ms)), c.outcome) << c.age_ms;
  at_age(milliseconds(61000));
  EXPECT_EQ(refusal(*device, "nonsense"), "数据已超时") << "stale comes before unsupported";
}

// The controller's wall clock stepped back an hour after the round (an NTP or
// RTC correction): the round time lies in the future, yet the reading ages.
TEST_F(ValueQuery, WallClockStepsDoNotChangeTheAge) {
  using std::chrono::seconds;
  fresh_reading();
  for (const long wall_step_hours : {-1, 1}) {
    SCOPED_TRACE(wall_step_hours);
    device->last_round_time =
        second_clock::local_time() - boost::posix_time::hours(wall_step_hours);
    EXPECT_EQ(at_age(seconds(61)), "数据已超时");
    EXPECT_EQ(at_age(seconds(60)), "");
  }
}

TEST_F(ValueQuery, RestoredRecordIsAnsweredWithTheCurrentTime) {
  std::vector<uint8_t> cached(119, 0);
  cached[12] = 0xA0;  // Ua = 100000: 10 V
  cached[13] = 0x86;
  cached[14] = 0x01;
  testing_support::capture_lines(
      [&] { ASSERT_TRUE(device->LoadFromCache(cached.data(), static_cast<int>(cached.size()))); });
  EXPECT_FLOAT_EQ(device->Get_Value(0, "Ua"), 10.0f);
}

}  // namespace
