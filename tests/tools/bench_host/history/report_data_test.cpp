// What a report draws: every round while they are few, the lowest and highest
// of each span once they are many, so that a one-round spike is never lost.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "history/history_view.h"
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
  // Ten rounds to a span.
  const int rounds = 1000;
  HistoryStore store = HistoryStore::open_for_reading(make_history(dir, rounds, 123, 432));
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

// Two runs with different limits on Ua, an hour apart, each of `rounds`
// rounds a second apart.
std::string make_two_runs(const ScratchDir& dir, int rounds) {
  const std::string path = dir.file("two-runs.db");
  HistoryStore store = HistoryStore::open_for_append(path);
  const char* const limits[] = {
      R"({"Ua":[{"table":"up","alarm_id":"1","limit":253,"recovery":250,"level":2}]})",
      R"({"Ua":[{"table":"up","alarm_id":"1","limit":245,"recovery":240,"level":2}]})"};
  for (int run = 0; run < 2; ++run) {
    store.begin_run(time_of_round(run * 3600), "/dev/pts/1", limits[run]);
    for (int i = 0; i < rounds; ++i) {
      RoundRow round;
      round.round = i + 1;
      round.time = time_of_round(run * 3600 + i);
      const auto record = record_with(2300000, 50000);
      round.completed = true;
      round.history_id = store.append(std::nullopt, round.time, 1, record.data(), record.size());
      store.record_round(round);
    }
  }
  return path;
}

TEST(ReportData, LinesBreakBetweenRunsAndEachRunKeepsItsOwnLimits) {
  ScratchDir dir;
  const int rounds = 300;
  HistoryStore store = HistoryStore::open_for_reading(make_two_runs(dir, rounds));
  const int64_t second_run_ms = *bench_host::time_text_ms(time_of_round(3600));
  const int64_t first_run_end_ms = *bench_host::time_text_ms(time_of_round(rounds - 1));
  const struct {
    const char* name;
    std::size_t buckets;
    bool thinned;
  } cases[] = {{"every round drawn", 1000, false}, {"thinned", 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportData data = bench_host::build_report_data(store, {}, c.buckets);
    EXPECT_EQ(data.thinned, c.thinned);
    // Exactly one row without values, between the last round of the first run
    // and the first of the second: the line does not join them.
    std::vector<int64_t> breaks;
    for (const DrawnRow& row : data.rows)
      if (!row.values[0]) breaks.push_back(row.time_ms);
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_GT(breaks[0], first_run_end_ms);
    EXPECT_LT(breaks[0], second_run_ms);
    // Each run's limits over its own rounds, not one run's over the other's.
    ASSERT_EQ(data.limits.size(), 2u);
    EXPECT_EQ(data.limits[0].begin_ms, *bench_host::time_text_ms(time_of_round(0)));
    EXPECT_EQ(data.limits[0].end_ms, first_run_end_ms);
    EXPECT_EQ(data.limits[0].limits["Ua"][0]["limit"].asDouble(), 253.0);
    EXPECT_EQ(data.limits[1].begin_ms, second_run_ms);
    EXPECT_EQ(data.limits[1].limits["Ua"][0]["limit"].asDouble(), 245.0);
  }
  // A range that holds the second run only draws its limits only.
  const ReportData later = bench_host::build_report_data(store, {time_of_round(3600), ""});
  ASSERT_EQ(later.limits.size(), 1u);
  EXPECT_EQ(later.limits[0].limits["Ua"][0]["limit"].asDouble(), 245.0);
}

// The device hands a limit alarm's judged value over as a float printed with
// six decimals; people see it as the round line showed it, and the stored
// texts stay as they were handed over.
TEST(StoredAlarms, ALimitAlarmIsShownAsTheRoundLineShowedItAndStoredAsHandedOver) {
  ScratchDir dir;
  const std::string path = dir.file("alarms.db");
  const std::string raw_detail = "当前值254.199997高于阈值:253.000000";
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    store.begin_run(time_of_round(0), "/dev/pts/1",
                    R"({"Ua":[{"table":"up","alarm_id":"100200301","limit":253,)"
                    R"("recovery":250,"level":2}]})");
    auto alarm = [&store](int round, const char* caption, const std::string& detail,
                          const char* signal, bool active) {
      bench_host::AlarmRow row;
      row.round = round;
      row.time = time_of_round(round);
      row.signal_id = signal;
      row.alarm_id = "100200301";
      row.level = 2;
      row.caption = caption;
      row.detail = detail;
      row.active = active;
      store.record_alarm(row);
    };
    alarm(1, "254.199997", raw_detail, "Ua", true);
    alarm(2, "249.800003", "", "Ua", false);
    // Not one of the run's limit rules: shown as stored.
    alarm(3, "254.199997", "as handed over", "Ub", true);
  }
  HistoryStore store = HistoryStore::open_for_reading(path);

  const bench_host::Table table = bench_host::history_table(store, {}, "alarms");
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.header[7], "caption");
  EXPECT_EQ(table.rows[0][7], "254.2 V");
  EXPECT_EQ(table.rows[0][8], "Ua upper limit 253 V reached (254.2 V), level 2");
  EXPECT_EQ(table.rows[1][7], "249.8 V");
  EXPECT_EQ(table.rows[1][8], "Ua back from upper limit 253 V (249.8 V, recovery 250 V), level 2");
  EXPECT_EQ(table.rows[2][7], "254.199997");
  EXPECT_EQ(table.rows[2][8], "as handed over");

  const Json::Value json = bench_host::history_json(store, {});
  EXPECT_EQ(json["alarms"][0]["caption"], "254.199997");
  EXPECT_EQ(json["alarms"][0]["detail"], raw_detail);
  EXPECT_EQ(json["alarms"][0]["text"], "Ua upper limit 253 V reached (254.2 V), level 2");

  EXPECT_EQ(store.read_alarms({})[0].caption, "254.199997");
  EXPECT_EQ(store.read_alarms({})[0].detail, raw_detail);

  const ReportData data = bench_host::build_report_data(store, {});
  ASSERT_EQ(data.alarm_periods.size(), 2u);
  EXPECT_EQ(data.alarm_periods[0].caption, "Ua upper limit 253 V reached (254.2 V), level 2");
  EXPECT_EQ(data.alarm_periods[1].caption, "254.199997");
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
