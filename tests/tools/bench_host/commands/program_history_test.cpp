// pmx-host history and report end to end: a run of the real plug-in against
// the simulator, its history decoded back to the simulator's values, and the
// report opened in a real headless browser.
#include <sqlite3.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "history/history_store.h"
#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

const std::string kChromium = PMX_CHROMIUM;
const std::string kArtifactDir = PMX_ARTIFACT_DIR;

std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct PageResult {
  Json::Value check;       // what the page's own script wrote into #report-check
  std::string console;     // console lines the browser logged
  std::string screenshot;  // where the screenshot went
};

std::vector<std::string> browser_flags(const std::string& profile) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--no-first-run",
          "--hide-scrollbars",
          "--user-data-dir=" + profile};
}

// Opens `html` in one headless Chromium start that both writes the DOM, for
// the page's check and its console, and takes a screenshot kept beside the
// build. The window stays as narrow as the headless default, where labels
// crowd first, and tall enough to take in the whole page.
PageResult open_in_browser(const ScratchDir& dir, const std::string& html,
                           const std::string& screenshot_name) {
  PageResult page;
  page.screenshot = kArtifactDir + "/" + screenshot_name;
  std::remove(page.screenshot.c_str());
  std::vector<std::string> flags = browser_flags(dir.file("profile"));
  flags.insert(flags.end(), {"--enable-logging=stderr", "--v=0", "--window-size=800,1750",
                             "--dump-dom", "--screenshot=" + page.screenshot, "file://" + html});
  // A browser's first start on a cold, loaded host takes tens of seconds.
  const ProgramResult dom = run_program(kChromium, flags, dir.path(), 120s);
  EXPECT_EQ(dom.status, 0) << dom.err;
  EXPECT_TRUE(file_exists(page.screenshot));
  std::smatch match;
  const std::regex check_element("<pre id=\"report-check\"[^>]*>([^<]*)</pre>");
  if (!std::regex_search(dom.out, match, check_element)) {
    ADD_FAILURE() << "the page wrote no check; the DOM is " << dom.out.size() << " bytes";
    return page;
  }
  std::string text = match[1];
  for (std::size_t at = text.find("&quot;"); at != std::string::npos; at = text.find("&quot;"))
    text.replace(at, 6, "\"");
  for (std::size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;"))
    text.replace(at, 5, "&");
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &page.check, &errors)) << errors << text;
  for (const std::string& line : lines_of(dom.err))
    if (line.find(":CONSOLE") != std::string::npos) page.console += line + "\n";
  return page;
}

// Every time label of every chart tells the hour, minute and second (a day
// before it when the ticks are days apart), and no label covers another.
void expect_readable_axes(const Json::Value& check) {
  const std::regex clock(
      "^([0-9]{2} [A-Z][a-z]{2} )?[0-9]{2}:[0-9]{2}:[0-9]{2}"
      "(\\.[0-9]{3})?$");
  for (const Json::Value& chart : check["charts"]) {
    SCOPED_TRACE(chart["id"].asString());
    EXPECT_GE(chart["x_labels"].size(), 2u) << chart;
    for (const Json::Value& label : chart["x_labels"])
      EXPECT_TRUE(std::regex_match(label.asString(), clock)) << label.asString();
  }
  EXPECT_EQ(check["overlapping_labels"], Json::Value(Json::arrayValue)) << check;
}

// Ua, Ub, Uc, Ia, Ib, Ic of scenario round `i`, in units of 1/10000.
std::array<uint32_t, 6> values_of_round(int i) {
  // Rounds 100 to 105 stand above the upper limit of 253 V.
  const uint32_t ua =
      i >= 100 && i < 106 ? 2600000 : 2300000 + static_cast<uint32_t>(i % 17) * 1000;
  return {ua,
          2290000 + static_cast<uint32_t>(i % 5) * 100,
          2310000 - static_cast<uint32_t>(i % 7) * 10,
          50000 + static_cast<uint32_t>(i % 3) * 1000,
          49000,
          51000 + static_cast<uint32_t>(i % 11)};
}

// The fault of scenario round `i`, and the kind of failure it makes.
std::pair<std::string, std::string> fault_of_round(int i) {
  if (i % 37 != 36) return {"", ""};
  switch (i / 37 % 3) {
    case 0:
      return {"{\"kind\": \"crc\", \"block\": 366}", "crc"};
    case 1:
      return {"{\"kind\": \"no_reply\", \"block\": 4096}", "timeout"};
    default:
      return {"{\"kind\": \"exception\", \"block\": 4144, \"code\": 4}", "exception"};
  }
}

std::string decimal(uint32_t raw) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%04u", raw / 10000, raw % 10000);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

TEST(HistoryAndReport, AFaultyRunDecodesToTheSimulatorsValuesAndItsReportPassesInABrowser) {
  ScratchDir dir;
  const int rounds = 300;
  std::string scenario = "{\"rounds\": [";
  for (int i = 0; i < rounds; ++i) {
    const auto v = values_of_round(i);
    scenario += std::string(i ? ",\n" : "\n") + "{\"Ua\": " + decimal(v[0]) +
                ", \"Ub\": " + decimal(v[1]) + ", \"Uc\": " + decimal(v[2]) +
                ", \"Ia\": " + decimal(v[3]) + ", \"Ib\": " + decimal(v[4]) +
                ", \"Ic\": " + decimal(v[5]);
    if (!fault_of_round(i).first.empty()) scenario += ", \"fault\": " + fault_of_round(i).first;
    scenario += "}";
  }
  dir.write("faulty.json", scenario + "]}");
  // Mode 5 with limits on phase A's voltage. Each scenario fault waits out
  // the time-out or the quiet period after it: 300 ms keeps that short and
  // still leaves a loaded machine room to answer, for only the scenario's
  // faults may fail a round.
  dir.write("settings.json",
            R"({"appSetting": {"b_mode": 5, "ct": 1},
                "modbusSetting": {"response_timeout_ms": 300},
                "thresholdSetting": {
                  "phase_a": {"ID": "100200301", "SignalName": "Ua", "UpValue": 253,
                              "UpReconverValue": 250, "UpAlarmLevel": 2, "LowValue": 187,
                              "LowReconverValue": 190, "LowAlarmLevel": 2}}})");

  const ProgramResult run = run_host(
      {"run", "--settings", "settings.json", "--workdir", kExamples, "--simulate", "faulty.json",
       "--rounds", std::to_string(rounds), "--interval", "0.001", "--history", "history.db"},
      dir.path(), 60s);  // 300 rounds, some waiting out a 300 ms fault: about 10 s when loaded
  // Some rounds failed: the run says so in its exit status.
  ASSERT_EQ(run.status, 3) << run.err;

  const ProgramResult csv = run_host({"history", "history.db", "--csv"}, dir.path());
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> lines = lines_of(csv.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(rounds) + 1);
  EXPECT_EQ(lines[0], "time,run,round,outcome,kind,Ua,Ub,Uc,Ia,Ib,Ic,detail");
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    const std::vector<std::string> f = split_csv_line(lines[static_cast<std::size_t>(i) + 1]);
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[2], std::to_string(i + 1));
    const std::string kind = fault_of_round(i).second;
    if (!kind.empty()) {
      ++failed;
      EXPECT_EQ(f[3], "failed");
      EXPECT_EQ(f[4], kind);
      EXPECT_FALSE(f[11].empty());
      EXPECT_EQ(f[5], "");
      continue;
    }
    EXPECT_EQ(f[3], "completed") << f[11];
    const auto v = values_of_round(i);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(f[5 + k], decimal(v[k])) << k;
  }

  const ProgramResult alarms =
      run_host({"history", "history.db", "--show", "alarms", "--csv"}, dir.path());
  ASSERT_EQ(alarms.status, 0) << alarms.err;
  const std::vector<std::string> alarm_lines = lines_of(alarms.out);
  ASSERT_EQ(alarm_lines.size(), 3u) << alarms.out;
  EXPECT_EQ(split_csv_line(alarm_lines[1])[2], "101");
  EXPECT_EQ(split_csv_line(alarm_lines[1])[3], "raised");
  EXPECT_EQ(split_csv_line(alarm_lines[2])[2], "107");
  EXPECT_EQ(split_csv_line(alarm_lines[2])[3], "cleared");
  // The judged value as the round line shows it, not the device's float text.
  EXPECT_EQ(split_csv_line(alarm_lines[1])[7], "260 V");
  EXPECT_EQ(split_csv_line(alarm_lines[1])[8], "Ua upper limit 253 V reached (260 V), level 2");
  EXPECT_EQ(split_csv_line(alarm_lines[2])[7], "230.4 V");

  const ProgramResult report = run_host({"report", "history.db", "-o", "report.html"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string html = read_file(dir.file("report.html"));
  // Self-contained: nothing refers to the network or to another file.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("sourceMappingURL"), std::string::npos);

  if (kChromium.empty()) GTEST_SKIP() << "chromium is not installed: the page is not opened";
  const PageResult page = open_in_browser(dir, dir.file("report.html"), "report-screenshot.png");
  EXPECT_EQ(page.console, "");
  EXPECT_EQ(page.check["errors"], Json::Value(Json::arrayValue)) << page.check;
  ASSERT_EQ(page.check["charts"].size(), 2u) << page.check;
  for (const Json::Value& chart : page.check["charts"]) {
    SCOPED_TRACE(chart["id"].asString());
    EXPECT_EQ(chart["series"].asInt(), 3);
    EXPECT_EQ(chart["rows"].asInt(), rounds);
    EXPECT_EQ(chart["points"].asInt(), rounds - failed);
  }
  EXPECT_EQ(page.check["failure_marks"].asInt(), failed);
  EXPECT_EQ(page.check["alarm_periods"].asInt(), 1);
  // Ua's upper and lower limit, each a band.
  EXPECT_EQ(page.check["limit_bands"].asInt(), 2);
  EXPECT_EQ(page.check["clipped_labels"], Json::Value(Json::arrayValue)) << page.check;
  expect_readable_axes(page.check);
  EXPECT_NE(html.find("Ua upper limit 253 V reached (260 V), level 2"), std::string::npos);
}

// A long history: one run of `rounds` rounds a second apart at 230 V and 5 A,
// with round 4322 at 300 V. The bench host's store makes the file; the rows
// go in in bulk.
void write_long_history(const std::string& path, int rounds) {
  {
    bench_host::HistoryStore store = bench_host::HistoryStore::open_for_append(path);
    store.begin_run("2025-03-04T00:00:00.000", "/dev/pts/1",
                    R"({"Ua":[{"table":"up","limit":253,"recovery":250}]})");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string currents = "50C3000050C3000050C30000";
  const std::string rest = std::string(2 * (119 - 36), '0');
  const std::string steady =
      "X'" + std::string(24, '0') + "601823006018230060182300" + currents + rest + "'";
  const std::string spike =
      "X'" + std::string(24, '0') + "C0C62D006018230060182300" + currents + rest + "'";
  const std::string count = std::to_string(rounds);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      count +
      ") INSERT INTO history (id, round_time, host_time, data_id, record) "
      "SELECT i + 1, NULL, '2025-03-04T00:00:00', 1, CASE WHEN i = 4321 THEN " +
      spike + " ELSE " + steady +
      " END FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      count +
      ") INSERT INTO rounds (run_id, round, time, outcome, kind, detail, history_id) "
      "SELECT 1, i + 1, strftime('%Y-%m-%dT%H:%M:%f', '2025-03-04', '+' || i || ' seconds'), "
      "'completed', NULL, NULL, i + 1 FROM n;"
      "COMMIT;";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

// Ten rounds to a span are as thinned as a hundred; the report's time on
// 100000 rounds is a matter for a benchmark.
TEST(HistoryAndReport, ALongHistoryIsDrawnThinnedWithItsSpike) {
  ScratchDir dir;
  const int rounds = 10000;
  ASSERT_NO_FATAL_FAILURE(write_long_history(dir.file("long.db"), rounds));
  const ProgramResult report = run_host({"report", "long.db", "-o", "long.html"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.err.find("10000 rounds, 10000 completed"), std::string::npos) << report.err;

  if (kChromium.empty()) GTEST_SKIP() << "chromium is not installed: the page is not opened";
  const PageResult page = open_in_browser(dir, dir.file("long.html"), "report-long-screenshot.png");
  EXPECT_EQ(page.console, "");
  EXPECT_EQ(page.check["errors"], Json::Value(Json::arrayValue)) << page.check;
  ASSERT_EQ(page.check["charts"].size(), 2u) << page.check;
  const Json::Value& voltages = page.check["charts"][0];
  EXPECT_EQ(voltages["series"].asInt(), 3);
  // At most the lowest and the highest of each of 1000 spans.
  EXPECT_LE(voltages["rows"].asInt(), 2000);
  EXPECT_GE(voltages["rows"].asInt(), 1000);
  // The one 300 V round is still drawn, and nothing lower than 230 V was made up.
  EXPECT_EQ(voltages["max"].asDouble(), 300.0);
  EXPECT_EQ(voltages["min"].asDouble(), 230.0);
  EXPECT_EQ(page.check["limit_bands"].asInt(), 1);
  EXPECT_EQ(page.check["clipped_labels"], Json::Value(Json::arrayValue)) << page.check;
  expect_readable_axes(page.check);
}

// A site's second and a half: "big" answers six rounds 250 ms apart with
// currents of six digits (a large CT ratio), "dead" never answers and goes
// offline.
void write_short_site_history(const std::string& path) {
  bench_host::HistoryStore big = bench_host::HistoryStore::open_for_append(path);
  bench_host::HistoryStore dead = bench_host::HistoryStore::open_for_append(path);
  big.begin_run("2025-03-04T05:00:43.000", "/dev/pts/9", "{}", "big");
  dead.begin_run("2025-03-04T05:00:43.000", "/dev/pts/9", "{}", "dead");
  for (int i = 0; i < 6; ++i) {
    std::vector<unsigned char> record(119, 0);
    const uint32_t volts = 2300000 + static_cast<uint32_t>(i) * 1000;
    const uint32_t amperes = 1234567000 + static_cast<uint32_t>(i) * 100000;
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t phase = 0; phase < 3; ++phase) {
        record[12 + 4 * phase + b] = static_cast<unsigned char>(volts >> (8 * b));
        record[24 + 4 * phase + b] = static_cast<unsigned char>(amperes >> (8 * b));
      }
    bench_host::RoundRow round;
    round.round = i + 1;
    char time[48];
    std::snprintf(time, sizeof time, "2025-03-04T05:00:%02d.%03d", 43 + i / 4, i % 4 * 250);
    round.time = time;
    round.completed = true;
    round.history_id = big.append(std::nullopt, round.time, 1, record.data(), record.size());
    big.record_round(round);
    if (i < 3) {
      bench_host::RoundRow failed;
      failed.round = i + 1;
      failed.time = round.time;
      failed.kind = "timeout";
      failed.detail = "no response";
      dead.record_round(failed);
    }
  }
  dead.record_outage({0,
                      "2025-03-04T05:00:43.500",
                      "2025-03-04T05:00:44.250",
                      "offline: 3 failed rounds in a row",
                      3,
                      {}});
}

TEST(HistoryOfASite, ItsReportDrawsOnlyMetersWithRecordsOnClockAxesInABrowser) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(write_short_site_history(dir.file("site.db")));
  const ProgramResult report = run_host({"report", "site.db", "-o", "site.html"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;

  if (kChromium.empty()) GTEST_SKIP() << "chromium is not installed: the page is not opened";
  const PageResult page = open_in_browser(dir, dir.file("site.html"), "report-site-screenshot.png");
  EXPECT_EQ(page.console, "");
  EXPECT_EQ(page.check["errors"], Json::Value(Json::arrayValue)) << page.check;
  // The dead meter has no record: only the other's two charts are drawn.
  ASSERT_EQ(page.check["charts"].size(), 2u) << page.check;
  EXPECT_EQ(page.check["charts"][0]["id"].asString(), "m0-voltages");
  EXPECT_EQ(page.check["charts"][1]["max"].asDouble(), 123506.7);
  EXPECT_EQ(page.check["clipped_labels"], Json::Value(Json::arrayValue)) << page.check;
  expect_readable_axes(page.check);
}

// Two meters of a site in one file, one round each.
void write_site_history(const std::string& path) {
  bench_host::HistoryStore a = bench_host::HistoryStore::open_for_append(path);
  bench_host::HistoryStore b = bench_host::HistoryStore::open_for_append(path);
  a.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "feeder-1");
  b.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "feeder-2");
  bench_host::RoundRow round;
  round.round = 1;
  round.time = "2025-03-04T05:00:01.000";
  round.kind = "timeout";
  round.detail = "no reply";
  a.record_round(round);
  round.time = "2025-03-04T05:00:02.000";
  b.record_round(round);
}

TEST(HistoryOfASite, ShowsEachRowsMeterAndOneMeterOnAsk) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(write_site_history(dir.file("site.db")));

  const ProgramResult all = run_host({"history", "site.db", "--csv"}, dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  const std::vector<std::string> lines = lines_of(all.out);
  ASSERT_EQ(lines.size(), 3u) << all.out;
  EXPECT_EQ(split_csv_line(lines[0])[1], "meter");
  EXPECT_EQ(split_csv_line(lines[1])[1], "feeder-1");
  EXPECT_EQ(split_csv_line(lines[2])[1], "feeder-2");

  const ProgramResult one =
      run_host({"history", "site.db", "--json", "--meter", "feeder-2"}, dir.path());
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<Json::Value> json = json_lines(one.out);
  ASSERT_EQ(json.size(), 1u);
  ASSERT_EQ(json[0]["rounds"].size(), 1u);
  EXPECT_EQ(json[0]["rounds"][0]["meter"].asString(), "feeder-2");
  EXPECT_EQ(json[0]["schema_version"].asInt(), 6);

  const ProgramResult unknown = run_host({"history", "site.db", "--meter", "feeder-3"}, dir.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "pmx-host: site.db: --meter \"feeder-3\": no such meter in this history (did you "
            "mean \"feeder-1\"?) (meters: feeder-1, feeder-2)\n");

  const ProgramResult report =
      run_host({"report", "site.db", "-o", "feeder-2.html", "--meter", "feeder-2"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.err.find("1 rounds, 0 completed"), std::string::npos) << report.err;
  EXPECT_NE(read_file(dir.file("feeder-2.html")).find("<title>Meter history: feeder-2 in site.db"),
            std::string::npos);
  const ProgramResult no_report =
      run_host({"report", "site.db", "-o", "x.html", "--meter", "feeder"}, dir.path());
  EXPECT_EQ(no_report.status, 2);
  EXPECT_FALSE(file_exists(dir.file("x.html")));

  // Without --meter: each meter's section on one page; neither has a record,
  // so each says so and no chart is drawn over nothing.
  const ProgramResult site = run_host({"report", "site.db", "-o", "site.html"}, dir.path());
  ASSERT_EQ(site.status, 0) << site.err;
  EXPECT_NE(site.err.find("2 meters, 2 rounds, 0 completed"), std::string::npos) << site.err;
  const std::string html = read_file(dir.file("site.html"));
  const std::string no_record =
      "No record from this meter in this range: 1 round(s) attempted, none completed.";
  EXPECT_NE(html.find(no_record), html.rfind(no_record));
  if (kChromium.empty()) GTEST_SKIP() << "chromium is not installed: the page is not opened";
  const PageResult page =
      open_in_browser(dir, dir.file("site.html"), "report-site-silent-screenshot.png");
  EXPECT_EQ(page.check["errors"], Json::Value(Json::arrayValue)) << page.check;
  EXPECT_EQ(page.check["charts"], Json::Value(Json::arrayValue)) << page.check;
}

}  // namespace
}  // namespace bench_host_test
