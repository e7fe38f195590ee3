// What a report draws: every round while they are few, the lowest and highest
// of each span once they are many, so that a one-round spike is never lost.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "history/report_data.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::DrawnRow;
using bench_host::HistoryStore;
using bench_host::ReportData;
using bench_host::RoundRow;

std::vector<unsigned char> record_with(uint32_t ua, uint32_t ia) {
  std::vector<unsigned char> record(119, 0);
  for (int i = 0; i < 4; ++i) {
    record[12 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(ua >> (8 * i));
    record[16 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(ua >> (8 * i));
    record[20 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(ua >> (8 * i));
    record[24 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(ia >> (8 * i));
  }
  return record;
}

std::string time_of_round(int round) {
  char text[40];
  std::snprintf(text, sizeof text, "2025-03-04T%02d:%02d:%02d.%03d", round / 3600 % 24,
                round / 60 % 60, round % 60, 0);
  return text;
}

// `rounds` rounds one second apart at 230 V, 5 A, with one 300 V spike, one
// 0 V dip, and every 50th round failed by a time-out.
std::string make_history(const ScratchDir& dir, int rounds, int spike, int dip) {
  const std::string path = dir.file("history.db");
  HistoryStore store = HistoryStore::open_for_append(path);
  store.begin_run("2025-03-04T00:00:00.000", "/dev/pts/1", "{}");
  for (int i = 0; i < rounds; ++i) {
    RoundRow round;
    round.round = i + 1;
    round.time = time_of_round(i);
    if (i % 50 == 49) {
      round.kind = "timeout";
      round.detail = "no response";
    } else {
      const uint32_t ua = i == spike ? 3000000 : i == dip ? 0 : 2300000;
      const auto record = record_with(ua, 50000);
      round.completed = true;
      round.history_id = store.append(std::nullopt, round.time, 1, record.data(), record.size());
    }
    store.record_round(round);
  }
  return path;
}

double drawn_extreme(const ReportData& data, std::size_t series, bool highest) {
  double extreme = highest ? -1 : 1e9;
  for (const DrawnRow& row : data.rows)
    if (row.values[series])
      extreme =
          highest ? std::max(extreme, *row.values[series]) : std::min(extreme, *row.values[series]);
  return extreme;
}

TEST(ReportData, FewRoundsAreAllDrawnAndAFailedRoundBreaksTheLines) {
  ScratchDir dir;
  HistoryStore store = HistoryStore::open_for_reading(make_history(dir, 120, 10, 20));
  const ReportData data = bench_host::build_report_data(store, {}, 100);
  EXPECT_FALSE(data.thinned);
  EXPECT_EQ(data.attempted, 120u);
  EXPECT_EQ(data.completed, 118u);
  EXPECT_EQ(data.rows.size(), 120u);
  EXPECT_EQ(data.failed_by_kind.at("timeout"), 2u);
  EXPECT_EQ(data.failures.size(), 2u);
  // Round 50 failed: its row holds no value.
  EXPECT_FALSE(data.rows[49].values[0].has_value());
  EXPECT_EQ(data.rows[48].values[0], 230.0);
  EXPECT_EQ(data.stats[0].max, 300.0);
  EXPECT_EQ(data.stats[0].min, 0.0);
  EXPECT_EQ(data.stats[3].mean, 5.0);
  EXPECT_EQ(data.stats[3].count, 118u);
}

TEST(ReportData, ManyRoundsAreThinnedToTheLowestAndHighestOfEachSpan) {
  ScratchDir dir;
  const int rounds = 5000;
  HistoryStore store = HistoryStore::open_for_reading(make_history(dir, rounds, 1234, 4321));
  const std::size_t buckets = 100;
  const ReportData data = bench_host::build_report_data(store, {}, buckets);
  EXPECT_TRUE(data.thinned);
  EXPECT_EQ(data.attempted, static_cast<std::size_t>(rounds));
  EXPECT_LE(data.rows.size(), 2 * buckets);
  EXPECT_GE(data.rows.size(), buckets);
  // The one-round spike and dip are both still drawn, and no value was made up.
  EXPECT_EQ(drawn_extreme(data, 0, true), 300.0);
  EXPECT_EQ(drawn_extreme(data, 0, false), 0.0);
  EXPECT_EQ(drawn_extreme(data, 3, true), 5.0);
  EXPECT_EQ(drawn_extreme(data, 3, false), 5.0);
  // Rows stay in time order.
  EXPECT_TRUE(
      std::is_sorted(data.rows.begin(), data.rows.end(),
                     [](const DrawnRow& a, const DrawnRow& b) { return a.time_ms < b.time_ms; }));
  // Failure marks are thinned too, and still count every failed round.
  std::size_t marked = 0;
  for (const auto& mark : data.failures) marked += mark.count;
  EXPECT_EQ(marked, static_cast<std::size_t>(rounds / 50));
  EXPECT_LE(data.failures.size(), buckets);
}

TEST(ReportData, AlarmPeriodsRunFromRaiseToClearOrToTheEnd) {
  ScratchDir dir;
  const std::string path = make_history(dir, 10, -1, -1);
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    store.begin_run("2025-03-04T00:00:00.000", "/dev/pts/1", "{}");
    auto alarm = [&store](int round, const char* id, bool active) {
      bench_host::AlarmRow row;
      row.round = round;
      row.time = time_of_round(round);
      row.signal_id = id;
      row.alarm_id = "1";
      row.caption = id;
      row.active = active;
      store.record_alarm(row);
    };
    alarm(2, "a", true);
    alarm(5, "a", false);
    alarm(7, "b", true);
  }
  HistoryStore store = HistoryStore::open_for_reading(path);
  const ReportData data = bench_host::build_report_data(store, {});
  ASSERT_EQ(data.alarm_periods.size(), 2u);
  EXPECT_EQ(data.alarm_periods[0].caption, "a");
  EXPECT_EQ(data.alarm_periods[0].end_ms - data.alarm_periods[0].begin_ms, 3000);
  EXPECT_FALSE(data.alarm_periods[0].still_active);
  EXPECT_EQ(data.alarm_periods[1].caption, "b");
  EXPECT_TRUE(data.alarm_periods[1].still_active);
  EXPECT_EQ(data.alarm_periods[1].end_ms - data.alarm_periods[1].begin_ms, 2000);
  EXPECT_EQ(data.alarms_raised, 2u);
}

TEST(ReportData, TimeTextsAreReadAsGivenOrRefused) {
  EXPECT_EQ(bench_host::time_text_ms("1970-01-01T00:00:01.250"), 1250);
  EXPECT_EQ(bench_host::time_text_ms("2000-03-01T00:00:00"), 951868800000);
  EXPECT_EQ(bench_host::time_text_ms("2000-13-01T00:00:00"), std::nullopt);
  EXPECT_EQ(bench_host::time_text_ms("garbage"), std::nullopt);
  EXPECT_EQ(bench_host::time_text_ms(""), std::nullopt);
}

}  // namespace
}  // namespace bench_host_test
