// Value queries: the six names, the three refusals and their order.
#include <gtest/gtest.h>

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
  // A record as a completed round leaves it, `age` seconds ago.
  void fresh_reading(long age = 0) {
    store_u32(device->data_.Ua, 220 * 10000);
    store_u32(device->data_.Ub, 2301000);
    store_u32(device->data_.Uc, std::numeric_limits<uint32_t>::max());
    store_u32(device->data_.Ia, 123);
    store_u32(device->data_.Ib, 0);
    store_u32(device->data_.Ic, 50000);
    device->data_valid = true;
    device->last_round_time = second_clock::local_time() - seconds(age);
  }

  // Runs `check` with the last round exactly `age` seconds back, retrying when
  // the clock's second turned over in between.
  template <class Check>
  void at_age(long age, Check check) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto start = second_clock::local_time();
      device->last_round_time = start - seconds(age);
      const std::string outcome = refusal(*device, "Ua");
      if (second_clock::local_time() == start) return check(outcome);
    }
    FAIL() << "the clock kept turning over";
  }
};

TEST_F(ValueQuery, BeforeAnyRoundEveryNameIsNotReady) {
  for (const char* name : {"Ua", "Ic", "nonsense", ""})
    EXPECT_EQ(refusal(*device, name), "数据未就绪") << name;
  device->last_round_time = second_clock::local_time() - seconds(3600);
  EXPECT_EQ(refusal(*device, "Ua"), "数据未就绪") << "not ready comes before stale";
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
  fresh_reading();
  at_age(60, [](const std::string& outcome) { EXPECT_EQ(outcome, ""); });
  at_age(61, [](const std::string& outcome) { EXPECT_EQ(outcome, "数据已超时"); });
  at_age(-5, [](const std::string& outcome) { EXPECT_EQ(outcome, "") << "a clock set back"; });
  at_age(61, [&](const std::string&) {});
  EXPECT_EQ(refusal(*device, "nonsense"), "数据已超时") << "stale comes before unsupported";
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
