// Reading a record for people: the packed round time and the numbers in the
// human view.
#include <gtest/gtest.h>

#include "shared/record_view.h"

namespace bench_host_test {
namespace {

// The year takes two bytes, low byte first, then come month, day, hour, minute and second. E9 07
// is 0x07E9, the year 2025.
struct PackedTime {
  const char* name;
  unsigned char bytes[7];
  std::optional<std::string> text;
};

class PackedTimeText : public testing::TestWithParam<PackedTime> {};

TEST_P(PackedTimeText, IsTheCalendarTimeOrNothing) {
  EXPECT_EQ(bench_host::packed_time_text(GetParam().bytes), GetParam().text);
}

// Each refused row other than all_zero puts one field just past its limit. 2024 has a 29 February
// and 2025 has none, and second 60 is refused, so a leap second has no text.
const PackedTime kPackedTimes[] = {
    {"ordinary", {0xE9, 0x07, 3, 4, 5, 6, 7}, "2025-03-04T05:06:07"},
    {"leap_day", {0xE8, 0x07, 2, 29, 23, 59, 59}, "2024-02-29T23:59:59"},
    {"all_zero", {0, 0, 0, 0, 0, 0, 0}, std::nullopt},
    {"month_13", {0xE9, 0x07, 13, 1, 0, 0, 0}, std::nullopt},
    {"april_31", {0xE9, 0x07, 4, 31, 0, 0, 0}, std::nullopt},
    {"february_29_of_a_common_year", {0xE9, 0x07, 2, 29, 0, 0, 0}, std::nullopt},
    {"hour_24", {0xE9, 0x07, 1, 1, 24, 0, 0}, std::nullopt},
    {"second_60", {0xE9, 0x07, 1, 1, 0, 0, 60}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, PackedTimeText, testing::ValuesIn(kPackedTimes),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RecordView, ReadingsAreWrittenAsPlainShortDecimals) {
  // A raw reading counts ten-thousandths: 2295000 / 10000 is 229.5, with no zeros after it. The
  // largest 32-bit count must keep all ten of its digits.
  EXPECT_EQ(bench_host::decimal_text(bench_host::scaled_reading(2300000)), "230");
  EXPECT_EQ(bench_host::decimal_text(bench_host::scaled_reading(2295000)), "229.5");
  EXPECT_EQ(bench_host::decimal_text(bench_host::scaled_reading(1)), "0.0001");
  EXPECT_EQ(bench_host::decimal_text(bench_host::scaled_reading(4294967295u)), "429496.7295");
  // Widened directly to double, 220.1f would print as 220.100006...; shortest_double has to give
  // the double of the shortest decimal that names the float.
  EXPECT_EQ(bench_host::decimal_text(bench_host::shortest_double(220.1f)), "220.1");
}

TEST(RecordView, OnlyA119ByteRecordIsRead) {
  const std::vector<unsigned char> record(119, 0);
  // Zero bytes are enough for a view, although seven zero bytes are no calendar time. One byte
  // fewer, or a null pointer with the right length, gives nothing.
  EXPECT_TRUE(bench_host::view_record(record.data(), 119).has_value());
  EXPECT_FALSE(bench_host::view_record(record.data(), 118).has_value());
  EXPECT_FALSE(bench_host::view_record(nullptr, 119).has_value());
}

}  // namespace
}  // namespace bench_host_test
