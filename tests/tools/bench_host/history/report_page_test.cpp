// A site's report as a person reads it: meters in the site's order, each with
// its own offline periods, and a meter that never answered still accounted for.
#include <gtest/gtest.h>

#include "history/history_store.h"
#include "history/report_data.h"
#include "history/report_page.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::HistoryStore;
using bench_host::OutageRow;
using bench_host::ReportData;
using bench_host::RoundRow;

void record_rounds(HistoryStore& store, int first_second, int count, bool completed) {
  for (int i = 0; i < count; ++i) {
    RoundRow round;
    round.round = i + 1;
    round.time = "2025-03-04T05:00:" + std::to_string(10 + first_second + i) + ".000";
    if (completed) {
      const std::vector<unsigned char> record(119, 0);
      round.completed = true;
      round.history_id = store.append(std::nullopt, round.time, 1, record.data(), record.size());
    } else {
      round.kind = "timeout";
      round.detail = "no response";
    }
    store.record_round(round);
  }
}

// A site of three meters, listed out of alphabetical order: "feeder-2"
// answers, "dead" never does and goes offline for 17 s, "alpha" answers.
std::string make_site_history(const ScratchDir& dir) {
  const std::string path = dir.file("site.db");
  HistoryStore feeder = HistoryStore::open_for_append(path);
  HistoryStore dead = HistoryStore::open_for_append(path);
  HistoryStore alpha = HistoryStore::open_for_append(path);
  feeder.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "feeder-2");
  dead.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "dead");
  alpha.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "alpha");
  record_rounds(feeder, 0, 4, true);
  record_rounds(dead, 0, 3, false);
  dead.record_outage(OutageRow{0,
                               "2025-03-04T05:00:13.000",
                               "2025-03-04T05:00:30.000",
                               "offline: 3 failed rounds in a row",
                               14,
                               {}});
  record_rounds(alpha, 0, 4, true);
  return path;
}

std::string section_of(const std::string& page, const std::string& meter) {
  const std::size_t begin = page.find("<h2 class=\"meter\">" + meter + "</h2>");
  if (begin == std::string::npos) return "";
  return page.substr(begin, page.find("</section>", begin) - begin);
}

TEST(SiteReportPage, MetersComeInTheSitesOrderEachWithItsOwnOfflinePeriods) {
  ScratchDir dir;
  HistoryStore store = HistoryStore::open_for_reading(make_site_history(dir));
  const std::vector<std::string> order = bench_host::site_meters_in_order(store);
  ASSERT_EQ(order, (std::vector<std::string>{"feeder-2", "dead", "alpha"}));
  std::vector<ReportData> meters;
  for (const std::string& name : order)
    meters.push_back(bench_host::build_report_data(store, {}, bench_host::kReportBuckets, name));
  const std::string page = bench_host::site_page(
      "site.db", meters, bench_host::build_bus_report(store, {}), "/* js */", "/* css */");

  const std::size_t feeder = page.find("<h2 class=\"meter\">feeder-2</h2>");
  const std::size_t dead = page.find("<h2 class=\"meter\">dead</h2>");
  const std::size_t alpha = page.find("<h2 class=\"meter\">alpha</h2>");
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(feeder, dead);
  EXPECT_LT(dead, alpha);

  // The dead meter: no record, said so, no charts, and its offline period
  // under its own heading; nowhere does its section say nothing happened.
  const std::string dead_section = section_of(page, "dead");
  EXPECT_NE(dead_section.find("No record from this meter in this range: 3 round(s) attempted, "
                              "none completed."),
            std::string::npos)
      << dead_section;
  EXPECT_EQ(dead_section.find("class=\"chart\""), std::string::npos);
  const std::size_t offline = dead_section.find("<h3>Offline periods</h3>");
  ASSERT_NE(offline, std::string::npos) << dead_section;
  EXPECT_NE(dead_section.find("<td>2025-03-04T05:00:13.000</td><td>2025-03-04T05:00:30.000</td>"
                              "<td>17.0 s</td><td>14</td>",
                              offline),
            std::string::npos)
      << dead_section;
  EXPECT_EQ(dead_section.find("did not go down"), std::string::npos) << dead_section;
  EXPECT_EQ(dead_section.find("not offline"), std::string::npos) << dead_section;

  // A meter that answered throughout: its charts, and it was never offline.
  const std::string alpha_section = section_of(page, "alpha");
  EXPECT_NE(alpha_section.find("id=\"m2-voltages\" class=\"chart\""), std::string::npos);
  EXPECT_NE(alpha_section.find("This meter was not offline in this range."), std::string::npos);
  EXPECT_NE(alpha_section.find("The link did not go down in this range."), std::string::npos);

  // The page script is told which sections have charts to draw.
  const std::size_t reports = page.find("var REPORTS = [");
  ASSERT_NE(reports, std::string::npos);
  const std::string script = page.substr(reports);
  const std::size_t dead_data = script.find("\"prefix\": \"m1-\"");
  ASSERT_NE(dead_data, std::string::npos);
  EXPECT_NE(script.find("\"charts\":false", dead_data), std::string::npos);
  EXPECT_LT(script.find("\"charts\":true"), dead_data);
}

}  // namespace
}  // namespace bench_host_test
