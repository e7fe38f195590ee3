// pmx-host run --site end to end: every meter of a site its own device of the
// real plug-in, all on one simulator's line, one dead and one that returns.
#include <sqlite3.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

const std::string kExamples = PMX_EXAMPLES_DIR;

// A meter that answers waits 1000 ms, which a loaded host cannot miss; only
// a meter meant to stay silent is given a short time-out.
constexpr int kAnswers = 1000;
constexpr int kSilent = 100;

std::string settings(int slave, int timeout_ms = kAnswers, int baud = 9600) {
  return R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},
             "modbusSetting": {"slave_address": )" +
         std::to_string(slave) + R"(, "response_timeout_ms": )" + std::to_string(timeout_ms) +
         R"(, "baud_rate": )" + std::to_string(baud) + "}}";
}

// Rows of a one-column query on the history file.
std::vector<std::string> column(const std::string& path, const std::string& query) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so a missing history file is an error here and is not created empty. An open that
  // fails returns no rows and reports nothing itself; each caller expects at least one row, so its
  // own comparison fails.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The -1 has SQLite read the query up to its terminating NUL. A text pointer lasts only until
    // the next step, so each row is copied into its own string at once.
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    else
      ADD_FAILURE() << sqlite3_errmsg(db);
    // Finalizing a null statement does nothing, so this also serves the failed prepare. It has to
    // come before the close, which refuses while a statement is still open.
    sqlite3_finalize(statement);
  }
  // SQLite can hand back a handle even when the open failed, so the close stands outside the
  // success branch.
  sqlite3_close(db);
  return rows;
}

// A register-map fault, not wiring: the meter answers every round, with an
// exception. It costs its own rounds only, stays in the cycle, and its
// refusals are replies.
TEST(SiteRun, AMeterThatRefusesEveryRoundStaysOnline) {
  ScratchDir dir;
  dir.write("settings/feeder.json", settings(1));
  dir.write("settings/mapped.json", settings(2));
  // A single scripted round has to serve all five: the ledger below expects five exceptions, one
  // for each round.
  dir.write("scenarios/mapped.json",
            R"({"rounds": [{"fault": {"kind": "exception", "block": 4144, "code": 2}}]})");
  // With offline_after at 2 and five rounds run, a refusal counted as silence would take m2
  // offline after round 2, and its round 5 line would be missing.
  dir.write("site.json", R"({"interval": 0, "offline_after": 2, "backoff_first": 0.1,
    "backoff_max": 0.2, "meters": [
    {"name": "feeder", "settings": "settings/feeder.json", "data_id": 11, "workdir": ")" +
                             kExamples + R"("},
    {"name": "m2", "settings": "settings/mapped.json", "data_id": 22, "workdir": ")" +
                             kExamples + R"(", "simulate": "scenarios/mapped.json"}]})");
  const ProgramResult run =
      run_host({"run", "--site", "site.json", "--simulate", "--rounds", "5", "--history", "site.db",
                "--events", "events.jsonl", "--plugin-output", "none"},
               dir.path());
  // Status 3 is expected when the run went through but a meter failed rounds. The other tests
  // expect 0 for a run without failures and 2 for a site that is turned down before it starts.
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string& err = run.err;
  const std::string note = "m2: answers, but refuses the read of 2 registers at 4144 (exception 2)";
  const std::size_t said = err.find(note);
  EXPECT_NE(said, std::string::npos) << err;
  // The note is given once, not once a round. If it was missing altogether, said is npos, said + 1
  // wraps to 0, and this search covers the whole text again without adding a second failure.
  EXPECT_EQ(err.find(note, said + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("m2: offline"), std::string::npos) << err;
  EXPECT_NE(err.find("m2 round 5: "), std::string::npos) << err;
  EXPECT_NE(err.find("pmx-host: feeder: 5 rounds, 5 completed, 0 failed"), std::string::npos);

  const std::vector<Json::Value> events = json_lines(read_file(dir.file("events.jsonl")));
  EXPECT_TRUE(events_named(events, "offline").empty());
  const std::vector<Json::Value> refusing = events_named(events, "refusing");
  // Fatal on a mismatch, because the next lines index element 0.
  ASSERT_EQ(refusing.size(), 1u);
  EXPECT_EQ(refusing[0]["meter"].asString(), "m2");
  EXPECT_EQ(refusing[0]["reason"].asString(), "the read of 2 registers at 4144 (exception 2)");
  std::map<std::string, Json::Value> ledgers;
  for (const Json::Value& e : events_named(events, "ledger")) ledgers[e["meter"].asString()] = e;
  const Json::Value& ledger = ledgers["m2"];
  // Each round sends several requests and only the one for block 4144 is refused, so five rounds
  // must give more than five. This also catches a missing ledger, whose null members read as 0 and
  // would pass the equality check below.
  EXPECT_GT(ledger["requests"].asInt(), 5);
  EXPECT_EQ(ledger["replies"], ledger["requests"]) << ledger;
  EXPECT_EQ(ledger["replies_by_kind"]["exception"].asInt(), 5) << ledger;
  // An exception and a data reply are both replies, and the two kinds must add up to the total: 25
  // requests, for example, would mean 5 exceptions and 20 data replies.
  EXPECT_EQ(ledger["replies_by_kind"]["data"].asInt(), ledger["requests"].asInt() - 5);

  // The ledger is read back by a second run of the program, so the comparison covers what was
  // stored in the history and not just what was put in the events.
  const ProgramResult stored =
      run_host({"history", "site.db", "--show", "ledgers", "--json", "--meter", "m2"}, dir.path());
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::vector<Json::Value> json = json_lines(stored.out);
  ASSERT_EQ(json.size(), 1u);
  ASSERT_EQ(json[0]["ledgers"].size(), 1u) << stored.out;
  EXPECT_EQ(json[0]["ledgers"][0]["replies"], ledger["replies"]);
  // Compared as a whole object, so a kind that is lost or added on the way through the history
  // fails as well.
  EXPECT_EQ(json[0]["ledgers"][0]["replies_by_kind"], ledger["replies_by_kind"]);
}

TEST(SiteRun, EachMeterIsItsOwnDeviceAndADeadMeterGoesOfflineWithoutStallingTheOthers) {
  ScratchDir dir;
  // A misspelt key: the start warns, under the meter's name.
  std::string feeder = settings(1);
  // The last brace closes the root object, so the new member lands at the top level beside
  // appSetting and modbusSetting, on the text's second line.
  feeder.insert(feeder.rfind('}'), R"(, "apSetting": {})");
  dir.write("settings/feeder.json", feeder);
  // This meter keeps the long time-out although it starts out silent, because it has to answer
  // later in the run.
  dir.write("settings/flaky.json", settings(2));
  // The line is shared, so time spent waiting for this meter is lost to the others. At 100 ms an
  // unanswered request costs a tenth of what it would at the default.
  dir.write("settings/dead.json", settings(3, kSilent));
  // Silent for its first two rounds and for the first probe, then back.
  const std::string silent = R"({"fault": {"kind": "no_reply", "block": 7}})";
  // Rounds 1 and 2 use the first two silent entries and reach offline_after; the first probe uses
  // the third. The fourth answers, and its 231.5 V differs from the feeder's 230.0 V, so a reading
  // mixed up between devices would show.
  dir.write("scenarios/flaky.json",
            R"({"rounds": [)" + silent + "," + silent + "," + silent + R"(, {"Ua": 231.5}]})");
  // The back-off is kept short so that a second probe, the first that flaky can answer, falls
  // within the 16 rounds and leaves some for its return.
  dir.write("site.json", R"({"interval": 0.1, "offline_after": 2, "backoff_first": 0.2,
    "backoff_max": 0.4, "meters": [
    {"name": "feeder", "settings": "settings/feeder.json", "data_id": 11, "workdir": ")" +
                             kExamples + R"("},
    {"name": "flaky", "settings": "settings/flaky.json", "data_id": 22, "workdir": ")" +
                             kExamples + R"(", "simulate": "scenarios/flaky.json"},
    {"name": "dead", "settings": "settings/dead.json", "data_id": 33, "workdir": ")" +
                             kExamples + R"(", "simulate": {"dead": true}}]})");
  const ProgramResult run =
      run_host({"run", "--site", "site.json", "--simulate", "--rounds", "16", "--history",
                "site.db", "--events", "events.jsonl", "--plugin-output", "none"},
               dir.path(), 60s);  // 16 rounds, dead meters waiting out time-outs: 6.4 s idle
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string& err = run.err;
  EXPECT_NE(err.find("feeder round 1: Ua 230.0 V"), std::string::npos) << err;
  EXPECT_NE(err.find("pmx-host: feeder: 16 rounds, 16 completed, 0 failed"), std::string::npos);
  EXPECT_NE(err.find("flaky: offline after 2 rounds in a row without an answer"),
            std::string::npos);
  EXPECT_NE(err.find("dead: offline after 2 rounds in a row without an answer"), std::string::npos);
  EXPECT_NE(err.find("dead: no answer to the probe"), std::string::npos);
  // The returning meter rejoins the cycle with its reading.
  const std::size_t back = err.find("flaky: answered the probe; back in the cycle");
  ASSERT_NE(back, std::string::npos) << err;
  // Searching only from the probe's message onwards proves the order: the reading comes after the
  // return. The fatal check above is needed because substr throws when given npos.
  EXPECT_TRUE(std::regex_search(err.substr(back), std::regex("flaky round [0-9]+: Ua 231.5 V")));
  // An offline meter's rounds are skipped.
  EXPECT_EQ(err.find("dead round 3:"), std::string::npos);
  EXPECT_NE(err.find("pmx-host: bus: utilisation"), std::string::npos);
  EXPECT_NE(err.find("feeder: warning: the settings have 1 lint finding"), std::string::npos)
      << err;
  EXPECT_NE(err.find("feeder: warning:   settings/feeder.json:2: apSetting: unknown key"),
            std::string::npos)
      << err;
  // Only the feeder's settings carry the misspelt key, so a warning here would mean that findings
  // are reported under the wrong meter.
  EXPECT_EQ(err.find("flaky: warning:"), std::string::npos) << err;

  const std::vector<Json::Value> events = json_lines(read_file(dir.file("events.jsonl")));
  std::map<std::string, unsigned> data_ids;
  for (const Json::Value& publish : events_named(events, "publish"))
    data_ids[publish["meter"].asString()] = publish["data_id"].asUInt();
  // Whole maps are compared, so the dead meter must not have published anything, and each device
  // must have kept its own data_id.
  EXPECT_EQ(data_ids, (std::map<std::string, unsigned>{{"feeder", 11}, {"flaky", 22}}));
  std::map<std::string, int> offline;
  for (const Json::Value& e : events_named(events, "offline")) ++offline[e["meter"].asString()];
  // One event for each change of state: the probes that fail afterwards must not report the meter
  // offline again.
  EXPECT_EQ(offline, (std::map<std::string, int>{{"dead", 1}, {"flaky", 1}}));
  ASSERT_EQ(events_named(events, "online").size(), 1u);
  EXPECT_EQ(events_named(events, "online")[0]["meter"].asString(), "flaky");
  std::map<std::string, Json::Value> ledgers;
  for (const Json::Value& e : events_named(events, "ledger")) ledgers[e["meter"].asString()] = e;
  ASSERT_EQ(ledgers.size(), 3u);
  // Five requests a round over 16 rounds make 80, and as many replies: the silent neighbours cost
  // the feeder nothing.
  EXPECT_EQ(ledgers["feeder"]["requests"].asInt(), 16 * 5);
  EXPECT_EQ(ledgers["feeder"]["replies"].asInt(), 16 * 5);
  EXPECT_EQ(ledgers["dead"]["replies"].asInt(), 0);
  // With no replies there is no median to give, so the member is left out and not written as 0.
  EXPECT_FALSE(ledgers["dead"].isMember("response_p50_ms"));
  // Two rounds give two time-outs, so a round is given up at its first unanswered request. The
  // unanswered probes are counted on their own and do not raise this figure.
  EXPECT_EQ(ledgers["dead"]["faults"]["timeout"].asInt(), 2);
  EXPECT_GE(ledgers["dead"]["probes"].asInt(), 1);
  // The line's figure closes the events, after every ledger.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"].asString(), "bus");
  // The dead meter still counts as one of the line's meters.
  EXPECT_EQ(events.back()["meters"].asInt(), 3);
  EXPECT_GT(events.back()["utilisation"].asDouble(), 0);

  const std::string history = dir.file("site.db");
  EXPECT_EQ(column(history, "SELECT meter FROM history WHERE meter = 'feeder'").size(), 16u);
  // The reason sits in outages and the meter's name in runs, hence the join. Sorting by meter
  // gives the fixed order that the comparison needs.
  EXPECT_EQ(column(history,
                   "SELECT runs.meter || ': ' || reason FROM outages JOIN runs ON runs.id = "
                   "outages.run_id ORDER BY runs.meter"),
            (std::vector<std::string>{"dead: offline: 2 rounds in a row without an answer",
                                      "flaky: offline: 2 rounds in a row without an answer"}));

  // The ledgers as the events gave them, each naming the one line.
  const ProgramResult stored =
      run_host({"history", "site.db", "--show", "ledgers", "--json"}, dir.path());
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::vector<Json::Value> json = json_lines(stored.out);
  ASSERT_EQ(json.size(), 1u);
  ASSERT_EQ(json[0]["ledgers"].size(), 3u) << stored.out;
  for (const Json::Value& row : json[0]["ledgers"]) {
    const std::string name = row["meter"].asString();
    SCOPED_TRACE(name);
    for (const char* member : {"requests", "replies", "faults", "probes", "probes_answered"})
      EXPECT_EQ(row[member], ledgers[name][member]) << member;
    // The figure belongs to the line, so every meter's row must repeat the same value that the
    // closing bus event gave.
    EXPECT_DOUBLE_EQ(row["bus_utilisation"].asDouble(), events.back()["utilisation"].asDouble());
  }
  // Three meters share one line, so they share one row here.
  EXPECT_EQ(column(history, "SELECT count(*) FROM buses"), std::vector<std::string>{"1"});
  const ProgramResult table = run_host({"history", "site.db", "--show", "ledgers"}, dir.path());
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("timeout 2"), std::string::npos) << table.out;

  // One page: a section per meter and the line's.
  const ProgramResult report = run_host({"report", "site.db", "-o", "site.html"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.err.find("3 meters"), std::string::npos) << report.err;
  const std::string html = read_file(dir.file("site.html"));
  for (const char* part :
       {"<h2 class=\"meter\">feeder</h2>", "<h2 class=\"meter\">flaky</h2>",
        "<h2 class=\"meter\">dead</h2>", "id=\"m0-voltages\"", "<h2 class=\"meter\">The line</h2>",
        "offline: 2 rounds in a row without an answer", "<th>offline periods</th><td>1</td>"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  // A meter offline is not the link down, nor a quiet link: the line stayed
  // up for all three, and the two that went offline say so.
  std::size_t link_up = 0;
  for (std::size_t at = html.find("The link did not go down"); at != std::string::npos;
       at = html.find("The link did not go down", at + 1))
    ++link_up;
  // The feeder's section alone; flaky and dead carry the other sentence, counted next.
  EXPECT_EQ(link_up, 1u);
  std::size_t offline_sections = 0;
  for (std::size_t at = html.find("The link itself stayed up"); at != std::string::npos;
       at = html.find("The link itself stayed up", at + 1))
    ++offline_sections;
  EXPECT_EQ(offline_sections, 2u);
  // Sections in the site file's order; the dead meter, which never answered, has no charts.
  EXPECT_LT(html.find("<h2 class=\"meter\">feeder</h2>"),
            html.find("<h2 class=\"meter\">flaky</h2>"));
  // A missing heading gives npos, the largest position, which could satisfy the right-hand side of
  // these comparisons. The loop over the parts has already shown that all three headings exist.
  EXPECT_LT(html.find("<h2 class=\"meter\">flaky</h2>"),
            html.find("<h2 class=\"meter\">dead</h2>"));
  // Sections are numbered from 0 in site order, so m2 is the dead meter, just as m0 above is the
  // feeder.
  EXPECT_EQ(html.find("id=\"m2-voltages\""), std::string::npos);
}

TEST(SiteRun, MetersThatCannotShareTheLineAreBadInputAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string second_settings;
    const char* says;
  };
  // Each case clashes in one point only. The first keeps address 2 apart from address 1 but asks
  // for 19200 baud beside 9600; the second shares the speed and repeats address 1.
  const Case cases[] = {
      {"another speed", settings(2, kAnswers, 19200), "baud_rate"},
      {"the same address", settings(1), "slave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("one.json", settings(1));
    dir.write("two.json", c.second_settings);
    dir.write("site.json", R"({"meters": [
      {"name": "one", "settings": "one.json", "data_id": 1, "workdir": ")" +
                               kExamples + R"("},
      {"name": "two", "settings": "two.json", "data_id": 2, "workdir": ")" +
                               kExamples + R"("}]})");
    const ProgramResult run = run_host({"run", "--site", "site.json", "--simulate", "--history",
                                        "site.db", "--events", "events.jsonl"},
                                       dir.path());
    EXPECT_EQ(run.status, 2);
    // The message must name both meters, since the clash lies between them and either one could be
    // changed.
    EXPECT_NE(run.err.find("\"one\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\"two\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The site has to be checked before any output is opened; otherwise a refused run would leave
    // an empty history or events file behind.
    EXPECT_FALSE(file_exists(dir.file("site.db")));
    EXPECT_FALSE(file_exists(dir.file("events.jsonl")));
  }
}

TEST(SiteRun, AMeterWithoutAWorkdirFindsItsRuleFileBesideTheSiteFromAnyFolder) {
  ScratchDir dir;
  // The rule file exists only below the site file's folder, so a lookup from the current folder
  // would miss it in both passes.
  dir.write("site/ini/unicom/pmx4410tq.ini",
            "[AI]\nUa=100200301,Ua\n[ALARM]\nUa_high=100200301001,upper\n");
  dir.write("site/settings/feeder.json", settings(1));
  dir.write("site/site.json", R"({"meters": [
    {"name": "feeder", "settings": "settings/feeder.json", "data_id": 11}]})");
  // Writing a file is what brings the folder into being; the program is started from inside it in
  // the second pass.
  dir.write("elsewhere/.keep", "");
  for (const char* folder : {"", "elsewhere"}) {
    SCOPED_TRACE(folder);
    // An empty folder name means the scratch root, and its first character, the terminating NUL,
    // selects the plain path. From elsewhere the path goes up one level first. The plug-in's
    // output goes to standard output so that its rule lines can be searched.
    const ProgramResult run =
        run_host({"run", "--site", *folder ? "../site/site.json" : "site/site.json", "--simulate",
                  "--rounds", "1", "--plugin-output", "-"},
                 dir.file(folder));
    EXPECT_EQ(run.status, 0) << run.err;
    // The plug-in's own lines: the rule file's one analog rule was loaded.
    EXPECT_NE(run.out.find("first:Ua second:100200301 name:Ua"), std::string::npos) << run.out;
  }
}

// A meter whose time-out is far above what it needs is told so at the end of
// the run; its ledger keeps what the advice rests on, for history and for
// check --site, which reads the history without changing it.
TEST(SiteRun, ATimeoutFarAboveWhatTheLineNeededIsAdvisedOnAfterTheRunAndFromItsHistory) {
  ScratchDir dir;
  // By the four-times rule noted below, 5000 ms is far above any suggestion under 1250 ms, which
  // leaves a slow host ample room.
  dir.write("settings/slow.json", settings(1, 5000));
  dir.write("settings/tight.json", settings(2, 200));
  dir.write("site.json", R"({"interval": 0, "meters": [
    {"name": "slow", "settings": "settings/slow.json", "data_id": 11, "workdir": ")" +
                             kExamples + R"("},
    {"name": "tight", "settings": "settings/tight.json", "data_id": 22, "workdir": ")" +
                             kExamples + R"("}]})");
  const ProgramResult run = run_host({"run", "--site", "site.json", "--simulate", "--rounds", "2",
                                      "--history", "site.db", "--plugin-output", "none"},
                                     dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The suggestion depends on measured response times, so the pattern fixes only its form, a
  // multiple of ten. The leading line break ties the advice to the start of a line.
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"(\npmx-host: slow: advice: response_timeout_ms 5000 is far above the )"
                          R"(suggested [1-9][0-9]*0 \(the request takes 8\.3 ms on the wire)")))
      << run.err;
  // 200 ms, the most a meter that answers can be given here and not be
  // advised on, is within four times any suggestion (at least 50 ms).
  EXPECT_EQ(run.err.find("tight: advice: response_timeout_ms 200 is far above"), std::string::npos)
      << run.err;
  // Calling rfind with position 0 tests for a prefix only. The line's figure stays last, so the
  // advice has to be printed before it.
  EXPECT_EQ(last_line(run.err).rfind("pmx-host: bus: utilisation", 0), 0u) << run.err;

  const ProgramResult ledgers =
      run_host({"history", "site.db", "--show", "ledgers", "--json"}, dir.path());
  ASSERT_EQ(ledgers.status, 0) << ledgers.err;
  std::map<std::string, Json::Value> by_meter;
  const std::vector<Json::Value> json = json_lines(ledgers.out);
  ASSERT_EQ(json.size(), 1u);
  for (const Json::Value& row : json[0]["ledgers"]) by_meter[row["meter"].asString()] = row;
  EXPECT_EQ(by_meter["slow"]["response_timeout_ms"].asInt(), 5000);
  // A Modbus RTU read request is 8 bytes. At 10 bits a byte that is 80 bits, and 80 / 9600 s is
  // 8.333 ms.
  EXPECT_NEAR(by_meter["slow"]["request_wire_ms"].asDouble(), 8.333, 0.001);
  EXPECT_EQ(by_meter["slow"]["timeout"].asString(), "far above");
  EXPECT_GE(by_meter["slow"]["suggested_timeout_ms"].asInt(), 50);
  EXPECT_EQ(by_meter["tight"]["response_timeout_ms"].asInt(), 200);
  EXPECT_NE(by_meter["tight"]["timeout"].asString(), "far above");
  const ProgramResult table = run_host({"history", "site.db", "--show", "ledgers"}, dir.path());
  EXPECT_NE(table.out.find("suggested_ms"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("far above"), std::string::npos) << table.out;

  // Taken after the run and both history commands, so the comparison at the end speaks for the
  // check command alone.
  const std::string stored = read_file(dir.file("site.db"));
  const ProgramResult check =
      run_host({"check", "--site", "site.json", "--history", "site.db"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.err;
  // The class [\s\S] also matches line breaks, which a dot does not, so the pattern can reach from
  // the meter's heading to its time-out line. Run 1 is the only run this history holds.
  EXPECT_TRUE(std::regex_search(
      check.out, std::regex(R"(meter "slow"[\s\S]*\nresponse time-out: 5000 ms; the longest )"
                            R"(response of run 1 was [0-9.]+ ms, the request takes 8\.3 ms on )"
                            R"(the wire: suggested [1-9][0-9]*0 ms, far above\n)")))
      << check.out;
  EXPECT_TRUE(std::regex_search(
      check.out, std::regex(R"(meter "tight"[\s\S]*\nresponse time-out: 200 ms; the longest )")))
      << check.out;
  // Byte for byte, so even a change that left the stored rows alike would be noticed.
  EXPECT_EQ(read_file(dir.file("site.db")), stored);
}

}  // namespace
}  // namespace bench_host_test
