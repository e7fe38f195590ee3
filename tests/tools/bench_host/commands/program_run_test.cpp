// pmx-host run end to end: the real plug-in file polling the real simulator
// over a pseudo-terminal.
#include <dirent.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Phase values in units of 1/10000, as the simulator stores them.
struct Reading {
  uint32_t Ua, Ub, Uc, Ia, Ib, Ic;
};

std::string volts(uint32_t raw) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%04u", raw / 10000, raw % 10000);
  return text;
}

// A scenario round giving all six values, with an optional fault.
std::string scenario_round(const Reading& r, const std::string& fault = "") {
  std::string text = "{\"Ua\": " + volts(r.Ua) + ", \"Ub\": " + volts(r.Ub) +
                     ", \"Uc\": " + volts(r.Uc) + ", \"Ia\": " + volts(r.Ia) +
                     ", \"Ib\": " + volts(r.Ib) + ", \"Ic\": " + volts(r.Ic);
  if (!fault.empty()) text += ", \"fault\": " + fault;
  return text + "}";
}

std::string scenario(const std::vector<std::string>& rounds) {
  std::string text = "{\"rounds\": [";
  for (std::size_t i = 0; i < rounds.size(); ++i) text += (i ? ",\n" : "\n") + rounds[i];
  return text + "]}";
}

// The record of a publish event carries `expected` in its bytes and in its
// decoded fields.
void expect_record(const Json::Value& publish, const Reading& expected, uint32_t data_id) {
  EXPECT_EQ(publish["id"].asInt(), 5046);
  EXPECT_EQ(publish["len"].asInt(), 119);
  const std::vector<uint8_t> bytes = from_hex(publish["hex"].asString());
  ASSERT_EQ(bytes.size(), 119u);
  EXPECT_EQ(u32_at(bytes, 0), data_id);
  const uint32_t fields[] = {expected.Ua, expected.Ub, expected.Uc,
                             expected.Ia, expected.Ib, expected.Ic};
  const char* names[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(u32_at(bytes, 12 + 4 * static_cast<std::size_t>(i)), fields[i]) << names[i];
    EXPECT_EQ(publish[names[i]].asDouble(), fields[i] / 10000.0) << names[i];
  }
  EXPECT_EQ(publish["data_id"].asUInt(), data_id);
  char time[32];
  std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u", bytes[112] | bytes[113] << 8,
                bytes[114], bytes[115], bytes[116], bytes[117], bytes[118]);
  EXPECT_EQ(publish["time"].asString(), time);
}

struct HistoryRowSeen {
  std::string round_time;
  int64_t data_id;
  std::vector<uint8_t> record;
};

std::vector<HistoryRowSeen> history_rows(const std::string& path) {
  std::vector<HistoryRowSeen> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT round_time, data_id, record FROM history ORDER BY id", -1,
                     &statement, nullptr);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    HistoryRowSeen row;
    const unsigned char* time = sqlite3_column_text(statement, 0);
    row.round_time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    row.data_id = sqlite3_column_int64(statement, 1);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 2));
    row.record.assign(blob, blob + sqlite3_column_bytes(statement, 2));
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> base_run(const std::string& settings) {
  return {"run",        "--settings", kExamples + "/settings/" + settings, "--workdir", kExamples,
          "--interval", "0.05"};
}

// The run of base_run with the example's settings at a response time-out of
// 200 ms (its quiet period follows): a fault costs a fifth of the example's wait.
std::vector<std::string> quick_run(const ScratchDir& dir, const std::string& settings) {
  std::string text = read_file(kExamples + "/settings/" + settings);
  const std::string example = "\"response_timeout_ms\": 1000";
  const std::size_t at = text.find(example);
  EXPECT_NE(at, std::string::npos) << settings;
  if (at != std::string::npos) text.replace(at, example.size(), "\"response_timeout_ms\": 200");
  std::vector<std::string> args = base_run(settings);
  args[2] = dir.write("quick-" + settings, text);
  return args;
}

TEST(Run, AScenariosValuesArriveExactlyInThePublishedRecordsAndTheHistory) {
  ScratchDir dir;
  const std::vector<Reading> readings = {
      {2300000, 2295000, 2312000, 51000, 49000, 50000},
      {1200000, 1199999, 0, 1, 123456, 999900},
      {4294967295u, 2304000, 2309000, 53000, 50000, 48000},
  };
  std::vector<std::string> rounds;
  for (const Reading& r : readings) rounds.push_back(scenario_round(r));
  const std::string scenario_path = dir.write("values.json", scenario(rounds));

  std::vector<std::string> args = base_run("mode1.json");
  args.insert(args.end(),
              {"--simulate", scenario_path, "--rounds", "3", "--data-id", "7", "--events",
               "events.jsonl", "--history", "history.db", "--query", "Ua", "Ic", "Ix"});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;

  const std::vector<Json::Value> events = json_lines(read_file(dir.file("events.jsonl")));
  for (const Json::Value& e : events) {
    EXPECT_TRUE(e["event"].isString()) << e;
    EXPECT_TRUE(e["round"].isInt()) << e;
  }
  const std::vector<Json::Value> published = events_named(events, "publish");
  ASSERT_EQ(published.size(), readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    EXPECT_EQ(published[i]["round"].asInt(), static_cast<int>(i + 1));
    expect_record(published[i], readings[i], 7);
    EXPECT_TRUE(std::regex_match(published[i]["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  }

  // Queries after each round answer from that round's record.
  const std::vector<Json::Value> queries = events_named(events, "query");
  ASSERT_EQ(queries.size(), 3 * readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    const Json::Value& ua = queries[3 * i];
    const Json::Value& ic = queries[3 * i + 1];
    const Json::Value& unknown = queries[3 * i + 2];
    EXPECT_EQ(ua["name"].asString(), "Ua");
    EXPECT_EQ(static_cast<float>(ua["value"].asDouble()),
              static_cast<float>(readings[i].Ua) / 10000.0f);
    EXPECT_EQ(static_cast<float>(ic["value"].asDouble()),
              static_cast<float>(readings[i].Ic) / 10000.0f);
    EXPECT_EQ(unknown["name"].asString(), "Ix");
    EXPECT_EQ(unknown["error"].asString(), "不支持变量");
    EXPECT_FALSE(unknown.isMember("value"));
  }

  // One history row per completed round: the record published, its time, the
  // device's identifier.
  const std::vector<HistoryRowSeen> rows = history_rows(dir.file("history.db"));
  ASSERT_EQ(rows.size(), readings.size());
  const std::vector<Json::Value> stored = events_named(events, "history");
  ASSERT_EQ(stored.size(), readings.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].record, from_hex(published[i]["hex"].asString()));
    EXPECT_EQ(from_hex(stored[i]["hex"].asString()), rows[i].record);
    EXPECT_EQ(rows[i].round_time, published[i]["time"].asString());
    EXPECT_EQ(rows[i].data_id, 7);
  }

  // The plug-in's own lines go to the default log, named in the first line;
  // the terminal has the round lines alone, each with its time.
  EXPECT_EQ(result.out, "");
  const std::string log = read_file(dir.file("pmx-host-plugin.log"));
  EXPECT_NE(log.find("PMX4410TQ::process_payload len"), std::string::npos);
  EXPECT_EQ(result.err.find("PMX4410TQ::process_payload"), std::string::npos);
  EXPECT_NE(result.err.find("plug-in output: "), std::string::npos);
  EXPECT_NE(result.err.find("/pmx-host-plugin.log\n"), std::string::npos) << result.err;
  EXPECT_TRUE(std::regex_search(
      result.err,
      std::regex(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} round 2: Ua 120\.0 V  Ub 120\.0 V  Uc )"
                 R"(0\.0 V  Ia 0\.00 A  Ib 12\.35 A  Ic 99\.99 A \| raised 输入电源中断 )"
                 R"(\(p41_44_0/321415001\), level 1 \| Ua=120 \| Ic=99\.99 \| Ix: 不支持变量\n)")))
      << result.err;
  EXPECT_EQ(last_line(result.err),
            "pmx-host: 3 rounds, 3 completed, 0 failed; alarms 1 raised, 1 cleared");
  // The example's 1000 ms time-out is far above what a simulator needs.
  EXPECT_TRUE(std::regex_search(
      result.err,
      std::regex(R"(\npmx-host: advice: response_timeout_ms 1000 is far above the )"
                 R"(suggested [1-9][0-9]*0 \(the request takes 8\.[0-9] ms on the )"
                 R"(wire and the longest response was [0-9.]+ ms\): a meter that )"
                 R"(stops answering costs [0-9]+ ms more each round\npmx-host: 3 rounds)")))
      << result.err;
  for (const Json::Value& e : events)
    EXPECT_TRUE(std::regex_match(e["host_time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
        << e;
}

// --interval 0 starts each round when the last is over; --pace has the
// simulator answer at wire speed for the line settings, here 8E2.
TEST(Run, BackToBackRoundsOnAPacedSimulatorAtTheSettingsParity) {
  ScratchDir dir;
  const std::string settings =
      dir.write("even.json", R"({"appSetting": {"b_mode": 1}, "modbusSetting": )"
                             R"({"slave_address": 3, "parity": "even", "stop_bits": 2}})");
  const ProgramResult result =
      run_host({"run", "--settings", settings, "--workdir", kExamples, "--simulate", "--pace",
                "--interval", "0", "--rounds", "3", "--events", "events.jsonl"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<Json::Value> published =
      events_named(json_lines(read_file(dir.file("events.jsonl"))), "publish");
  ASSERT_EQ(published.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(published[static_cast<std::size_t>(i)]["round"], i + 1);
  EXPECT_NE(result.err.find("(pmx-meter-sim, paced) at 9600 baud, parity even, 2 stop bit(s), "
                            "slave 3"),
            std::string::npos)
      << result.err;
}

// --- alarms ----------------------------------------------------------------

struct AlarmCase {
  const char* name;
  const char* settings;
  const char* host_tables;  // under examples/host_tables, or empty
  struct Alarm {
    const char* id;
    const char* alarm_id;
    const char* caption;
    int level;
  };
  std::vector<Alarm> alarms;
};

class RunAlarms : public testing::TestWithParam<AlarmCase> {};

// phase_c_loss.json: phase C is lost in rounds 4 to 7 and back from round 8.
TEST_P(RunAlarms, APhaseLossRaisesAndTheRecoveryClearsEachAlarm) {
  const AlarmCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args = base_run(c.settings);
  args.insert(args.end(), {"--simulate", kExamples + "/scenarios/phase_c_loss.json", "--rounds",
                           "10", "--events", "events.jsonl"});
  if (*c.host_tables != '\0')
    args.insert(args.end(), {"--host-tables", kExamples + "/host_tables/" + c.host_tables});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;

  const std::vector<Json::Value> alarms =
      events_named(json_lines(read_file(dir.file("events.jsonl"))), "alarm");
  const std::vector<bool> expected = {false, false, false, true,  true,
                                      true,  true,  false, false, false};
  for (const AlarmCase::Alarm& alarm : c.alarms) {
    SCOPED_TRACE(alarm.caption);
    std::vector<bool> seen;
    for (const Json::Value& e : alarms) {
      if (e["alarm_id"].asString() != alarm.alarm_id) continue;
      EXPECT_EQ(e["id"].asString(), alarm.id);
      EXPECT_EQ(e["caption"].asString(), alarm.caption);
      EXPECT_EQ(e["level"].asInt(), alarm.level);
      EXPECT_EQ(e["round"].asInt(), static_cast<int>(seen.size() + 1));
      seen.push_back(e["active"].asBool());
    }
    EXPECT_EQ(seen, expected);
    const std::string tag = std::string(alarm.caption) + " (" + alarm.id + "/" + alarm.alarm_id +
                            "), level " + std::to_string(alarm.level);
    EXPECT_NE(result.err.find("round 4: Ua 229.9 V  Ub 230.2 V  Uc 0.0 V"), std::string::npos);
    EXPECT_NE(result.err.find("raised " + tag), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("cleared " + tag), std::string::npos) << result.err;
  }
  EXPECT_EQ(alarms.size(), c.alarms.size() * expected.size());
}

const AlarmCase kAlarmCases[] = {
    {"mode1_mains_failure", "mode1.json", "", {{"p41_44_0", "321415001", "输入电源中断", 1}}},
    {"mode2_levels_from_host_tables",
     "mode2.json",
     "mode2.json",
     {{"121230010010", "121230010010", "智能电表交流输入停电告警", 1},
      {"121230020010", "121230020010", "智能电表交流输入缺单相告警", 2}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunAlarms, testing::ValuesIn(kAlarmCases),
                         [](const auto& row) { return std::string(row.param.name); });

// --- link faults -----------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* fault;    // the scenario's fault member
  const char* kind;     // the link error counted, empty for none
  const char* dropped;  // a frame the master dropped without ending a transaction
  int response_timeout_ms = 1000;
};

// Each row is its own run at a response time-out that a meter's good reply
// cannot miss however loaded the host; the rows run side by side, so the rows
// that wait their time-out out cost the time of the longest.
const FaultCase kFaultCases[] = {
    {"crc_on_registers_7", R"("crc")", "crc", ""},
    {"no_reply_to_registers_366", R"({"kind": "no_reply", "block": 366})", "timeout", ""},
    {"wrong_slave_for_registers_4096", R"({"kind": "wrong_slave", "block": 4096, "slave": 9})",
     "wrong_slave", ""},
    {"exception_for_registers_4144", R"({"kind": "exception", "block": 4144, "code": 4})",
     "exception", ""},
    // A second after the time-out ends the request and a second before the
    // line, held quiet after it, is given up on: drained while the line
    // settles, whichever side a busy host or simulator is late on.
    {"late_reply_to_registers_4192", R"({"kind": "late", "block": 4192, "delay_ms": 3000})",
     "timeout", "drained", 2000},
    // Pieces with no silence between them are one frame: no fault.
    {"reply_in_pieces", R"({"kind": "split", "block": 366, "pieces": 4, "pause_ms": 0})", "", ""},
    // Pauses longer than 3.5 characters between pieces that together are
    // exactly the reply: a line may hand a frame over in bursts, and the CRC
    // says the pieces belong together.
    {"reply_cut_by_pauses", R"({"kind": "split", "block": 366, "pieces": 4, "pause_ms": 30})", "",
     ""},
    // Noise on either side of a reply is a frame of its own: dropped, counted.
    // (Noise after a reply may also land before the next request: below.)
    {"noise_after_the_reply", R"({"kind": "noise_after", "block": 366})", "", "noise"},
    // The silence before the reply is long enough that a busy host still reads
    // the noise before the reply arrives, not both at once, and short enough
    // that the reply still comes well within the time-out.
    {"noise_before_the_reply", R"({"kind": "noise_before", "block": 4096, "gap_ms": 400})", "",
     "noise"},
};

// Noise 2 ms after a reply lands after the next request when the host sends
// it at once, and is dropped as noise in that transaction. On a busy host the
// request may go out later: the noise then arrives with no request outstanding
// (unsolicited), or is read together with the next reply, with no silence to
// tell them apart (an incomplete response at the time-out). Either way one
// fault fails that round alone; a record made of the wrong bytes, or a failed
// round after it, would be wrong.
constexpr const char* kNoiseThatMayLandFirst = "noise_after_the_reply";

// "crc 1, exception 1": counts by kind, in the order of their names.
std::string counts_text(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [kind, count] : counts)
    if (count > 0) text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  return text;
}

// Link errors that end a transaction, leaving out the frames the master only
// dropped ("noise" before a response, "drained" while the line settled).
std::vector<Json::Value> ending_faults(const std::vector<Json::Value>& link_errors) {
  std::vector<Json::Value> ending;
  for (const Json::Value& e : link_errors) {
    const std::string kind = e["kind"].asString();
    if (kind != "noise" && kind != "drained") ending.push_back(e);
  }
  return ending;
}

// Every round has values of its own, so a record put together from the wrong
// replies would show.
Reading reading_of_round(int round) {
  const auto r = static_cast<uint32_t>(round);
  return {2300000 + 1000 * r, 2290000 + 1000 * r, 2310000 + 1000 * r,
          50000 + 100 * r,    49000 + 100 * r,    51000 + 100 * r};
}

std::vector<Json::Value> in_round(const std::vector<Json::Value>& events, const std::string& name,
                                  int round) {
  std::vector<Json::Value> found;
  for (const Json::Value& e : events_named(events, name))
    if (e["round"].asInt() == round) found.push_back(e);
  return found;
}

// Each fault in round 2 of its own run, between normal rounds, checked row by row.
TEST(Run, EachLinkFaultPublishesNoWrongRecordIsCountedByKindAndTheNextRoundSucceeds) {
  ScratchDir dir;
  const std::string example_settings = read_file(kExamples + "/settings/mode1.json");
  const std::string example = "\"response_timeout_ms\": 1000";
  const std::size_t at = example_settings.find(example);
  ASSERT_NE(at, std::string::npos) << example_settings;
  constexpr int kRounds = 3;
  constexpr int kFaultRound = 2;

  std::vector<std::unique_ptr<HostProcess>> runs;
  for (const FaultCase& c : kFaultCases) {
    const std::string scenario_path =
        dir.write(std::string(c.name) + "/faults.json",
                  scenario({scenario_round(reading_of_round(1)),
                            scenario_round(reading_of_round(kFaultRound), c.fault),
                            scenario_round(reading_of_round(3))}));
    std::string settings = example_settings;
    settings.replace(at, example.size(),
                     "\"response_timeout_ms\": " + std::to_string(c.response_timeout_ms));
    std::vector<std::string> args = base_run("mode1.json");
    args[2] = dir.write(std::string(c.name) + "/mode1.json", settings);
    args.insert(args.end(), {"--simulate", scenario_path, "--rounds", std::to_string(kRounds),
                             "--events", "events.jsonl", "--history", "history.db"});
    runs.push_back(std::make_unique<HostProcess>(args, dir.file(c.name)));
  }

  for (std::size_t row = 0; row < runs.size(); ++row) {
    const FaultCase& c = kFaultCases[row];
    SCOPED_TRACE(c.name);
    const ProgramResult result = runs[row]->wait();
    const std::vector<Json::Value> events =
        json_lines(read_file(dir.file(std::string(c.name) + "/events.jsonl")));
    const std::vector<Json::Value> faults =
        ending_faults(in_round(events, "link_error", kFaultRound));
    const std::vector<Json::Value> published = in_round(events, "publish", kFaultRound);
    std::string kind = c.kind;
    std::string dropped = c.dropped;
    if (kind.empty() && c.name == std::string(kNoiseThatMayLandFirst) && !faults.empty()) {
      kind = faults[0]["kind"].asString();
      EXPECT_TRUE(kind == "unsolicited" || kind == "timeout") << faults[0];
      dropped.clear();
    }
    if (kind.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(faults.empty());
      ASSERT_EQ(published.size(), 1u) << result.err;
      expect_record(published[0], reading_of_round(kFaultRound), 1);
    } else {
      // A round failed: a distinct status, and the summary says which.
      EXPECT_EQ(result.status, 3) << result.err;
      ASSERT_EQ(faults.size(), 1u) << result.err;
      EXPECT_EQ(faults[0]["kind"].asString(), kind) << faults[0];
      EXPECT_FALSE(faults[0]["detail"].asString().empty());
      EXPECT_TRUE(published.empty()) << published[0];
      EXPECT_TRUE(in_round(events, "history", kFaultRound).empty());
    }
    const std::vector<Json::Value> next = in_round(events, "publish", kFaultRound + 1);
    ASSERT_EQ(next.size(), 1u) << result.err;
    expect_record(next[0], reading_of_round(kFaultRound + 1), 1);
    EXPECT_TRUE(ending_faults(in_round(events, "link_error", kFaultRound + 1)).empty());

    const int faulty = kind.empty() ? 0 : 1;
    EXPECT_EQ(last_line(result.err), "pmx-host: " + std::to_string(kRounds) + " rounds, " +
                                         std::to_string(kRounds - faulty) + " completed, " +
                                         std::to_string(faulty) + " failed" +
                                         (kind.empty() ? "" : " (" + kind + " 1)") +
                                         "; alarms 0 raised, 0 cleared");
    // Every record published is its own round's, whole; nothing else went out.
    const std::vector<Json::Value> all_published = events_named(events, "publish");
    EXPECT_EQ(all_published.size(), static_cast<std::size_t>(kRounds - faulty));
    for (const Json::Value& e : all_published) {
      SCOPED_TRACE("round " + std::to_string(e["round"].asInt()));
      expect_record(e, reading_of_round(e["round"].asInt()), 1);
    }
    EXPECT_EQ(ending_faults(events_named(events, "link_error")).size(),
              static_cast<std::size_t>(faulty));
    EXPECT_EQ(history_rows(dir.file(std::string(c.name) + "/history.db")).size(),
              all_published.size());
    // What the master dropped on the way (a late reply drained while the line
    // settled, noise beside a reply) is counted, and nothing else.
    std::map<std::string, int> counts;
    if (!kind.empty()) counts[kind] = 1;
    if (!dropped.empty()) counts[dropped] = 1;
    const std::string link_errors = counts_text(counts);
    if (link_errors.empty())
      EXPECT_EQ(result.err.find("link errors:"), std::string::npos) << result.err;
    else
      EXPECT_NE(result.err.find("link errors: " + link_errors + "\n"), std::string::npos)
          << result.err;
  }
}

// A misspelt key is shown before the first round, not found after a run of
// time-outs; the count says how many check would list.
TEST(Run, TheSettingsLintFindingsAreShownAsWarningsBeforePolling) {
  ScratchDir dir;
  const std::string misspelt = dir.write(
      "misspelt.json",
      R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1, "hasd": 1},)"
      R"( "modbusSetting": {"slave_adress": 1, "pxrixy": "none", "baudrate": 9600}})");
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::string> expected;  // in order, each the end of a line of the output
  } cases[] = {
      {"four findings, three shown",
       misspelt,
       {"warning: the settings have 4 lint findings (pmx-host check lists them):",
        "misspelt.json:1: modbusSetting.baudrate: unknown key, not read (did you mean "
        "\"baud_rate\"?)",
        "warning:   and 1 more"}},
      {"clean example", std::string(kExamples) + "/settings/mode1.json", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{
        "run",        "--settings", c.settings, "--workdir",       kExamples,
        "--simulate", "--rounds",   "1",        "--plugin-output", "none"};
    const ProgramResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    const std::size_t polling = result.err.find("polling ");
    ASSERT_NE(polling, std::string::npos) << c.name << ": " << result.err;
    std::size_t at = 0;
    for (const std::string& line : c.expected) {
      at = result.err.find(line + "\n", at);
      EXPECT_LT(at, polling) << c.name << ": " << line << "\n" << result.err;
    }
    if (c.expected.empty()) {
      EXPECT_EQ(result.err.find("warning:"), std::string::npos) << c.name << ": " << result.err;
    }
  }
}

// The trace shows the frames of a faulty round as the wire carried them: the
// request, the reply judged crc, and the retry that is taken.
TEST(Run, TheTraceShowsEveryFrameOfAFaultyRoundWithItsVerdict) {
  ScratchDir dir;
  const std::string scenario_path =
      dir.write("crc.json", scenario({scenario_round(reading_of_round(1), R"("crc")"),
                                      scenario_round(reading_of_round(2))}));
  std::vector<std::string> args = base_run("mode1.json");
  args.insert(args.end(), {"--simulate", scenario_path, "--rounds", "2", "--trace", "trace.txt"});
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 3) << result.err;
  const std::string trace = read_file(dir.file("trace.txt"));
  const std::regex request(
      R"( +[0-9]+\.[0-9] ms +sent  slave 1  fn 0x03  01 03 00 07 00 04 F5 C8  request\n)");
  const std::regex crc(R"(  recv  slave 1  fn 0x03  01 03 08 [0-9A-F ]+  crc\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(trace.begin(), trace.end(), request),
                          std::sregex_iterator()),
            2)
      << trace;
  EXPECT_TRUE(std::regex_search(trace, crc)) << trace;
  // The five reads of the round that completed, each answered.
  const std::string ok = "  ok\n";
  std::size_t oks = 0;
  for (std::size_t at = trace.find(ok); at != std::string::npos; at = trace.find(ok, at + 1)) ++oks;
  EXPECT_EQ(oks, 5u) << trace;
}

// A reply handed over in pieces with silences between is taken whole: the
// trace shows it as one line from its first byte to its last, judged ok.
TEST(Run, TheTraceShowsATrickledReplyAsOneFrame) {
  ScratchDir dir;
  const std::string scenario_path = dir.write(
      "split.json",
      scenario({scenario_round(reading_of_round(1),
                               R"({"kind": "split", "block": 7, "pieces": 3, "pause_ms": 40})")}));
  std::vector<std::string> args = base_run("mode1.json");
  args.insert(args.end(), {"--simulate", scenario_path, "--rounds", "1", "--trace", "trace.txt"});
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string trace = read_file(dir.file("trace.txt"));
  // The identification block's reply: 13 bytes in three pieces 40 ms apart.
  // A busy host may read the first piece late, but not by a whole pause.
  const std::regex whole(
      R"( +([0-9]+\.[0-9]) ms - +([0-9]+\.[0-9]) ms  recv  slave 1  fn 0x03  01 03 08( [0-9A-F]{2}){10}  ok\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(trace, match, whole)) << trace;
  EXPECT_GE(std::stod(match[2]) - std::stod(match[1]), 40.0) << trace;
  EXPECT_EQ(trace.find("cut_short"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("wrong_slave"), std::string::npos) << trace;
}

// --- exit status and summary -----------------------------------------------

TEST(Run, ARunWhereEveryRoundTimesOutExitsFourWithItsSummary) {
  ScratchDir dir;
  const std::string no_reply = R"({"kind": "no_reply", "block": 7})";
  const std::string scenario_path =
      dir.write("silent.json", scenario({scenario_round(reading_of_round(1), no_reply),
                                         scenario_round(reading_of_round(2), no_reply)}));
  std::vector<std::string> args = quick_run(dir, "mode1.json");
  args.insert(args.end(), {"--simulate", scenario_path, "--rounds", "2"});
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_EQ(last_line(result.err),
            "pmx-host: 2 rounds, 0 completed, 2 failed (timeout 2); alarms 0 raised, 0 cleared");
  // Nothing was measured to advise on.
  EXPECT_EQ(result.err.find("advice:"), std::string::npos) << result.err;
}

TEST(Run, AStopBeforeTheFirstRoundCompletedExitsFour) {
  ScratchDir dir;
  // The meter never answers and the time-out is a minute: the first round is
  // still waiting when the stop arrives.
  const std::string settings = dir.write(
      "slow.json", R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},)"
                   R"( "modbusSetting": {"slave_address": 1, "response_timeout_ms": 60000}})");
  const std::string silent = dir.write(
      "silent.json",
      scenario({scenario_round(reading_of_round(1), R"({"kind": "no_reply", "block": 7})")}));
  // The trace on standard error tells when the first request is out: a stop
  // before that would find no round begun.
  HostProcess host({"run", "--settings", settings, "--workdir", kExamples, "--simulate", silent,
                    "--plugin-output", "none", "--trace"},
                   dir.path());
  ASSERT_TRUE(host.wait_until([&host] {
    return host.err().find("  request\n") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  const ProgramResult result = host.wait();
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find(" round 1: interrupted\n"), std::string::npos) << result.err;
  EXPECT_EQ(last_line(result.err),
            "pmx-host: 0 rounds, 0 completed, 0 failed, 1 interrupted; alarms 0 raised, 0 cleared");
}

// The harness's own guard: a run whose rounds all fail is given up on after a
// few of them instead of at the safety limit.
TEST(RunHarness, WaitingForARunGivesUpOnceSeveralRoundsInARowHaveFailed) {
  ScratchDir dir;
  const std::string no_reply =
      scenario_round(reading_of_round(1), R"({"kind": "no_reply", "block": 7})");
  const std::string silent = dir.write("silent.json", scenario({no_reply}));
  // No reply comes at any time-out: the shortest makes each failed round brief.
  const std::string settings = dir.write(
      "quick.json", R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},)"
                    R"( "modbusSetting": {"slave_address": 1, "response_timeout_ms": 20}})");
  HostProcess host({"run", "--settings", settings, "--workdir", kExamples, "--simulate", silent,
                    "--interval", "0", "--plugin-output", "none"},
                   dir.path());
  // Five rounds of 20 ms: well within the harness's limit, which fails the
  // test with its own message should the rounds stop coming (a lone meter
  // taken offline skips its rounds instead of failing them).
  EXPECT_FALSE(host.wait_until([] { return false; }));
  EXPECT_GE(failed_rounds_at_end(host.err()), kFailedRoundsToGiveUp) << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait().status, 4);
}

// --- where the plug-in's lines go --------------------------------------------

struct PluginOutputCase {
  const char* name;
  const char* destination;
  bool on_stdout;        // the plug-in's lines are on standard output
  const char* log_file;  // the file that holds them, or empty
  const char* first_line;
};

class RunPluginOutput : public testing::TestWithParam<PluginOutputCase> {};

TEST_P(RunPluginOutput, TheLinesGoWhereTheOptionSaysAndTheFirstLineSaysWhere) {
  const PluginOutputCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args = base_run("mode1.json");
  args.insert(args.end(), {"--simulate", "--rounds", "1", "--plugin-output", c.destination});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string marker = "PMX4410TQ::process_payload len";
  EXPECT_EQ(result.out.find(marker) != std::string::npos, c.on_stdout) << result.out;
  EXPECT_EQ(result.err.find(marker), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("pmx-host-plugin.log")) && *c.log_file == '\0');
  if (*c.log_file != '\0') {
    EXPECT_NE(read_file(dir.file(c.log_file)).find(marker), std::string::npos);
  }
  const std::string first = result.err.substr(0, result.err.find('\n'));
  EXPECT_EQ(first, std::regex_replace(c.first_line, std::regex("\\{dir\\}"), dir.path()));
}

const PluginOutputCase kPluginOutputCases[] = {
    {"standard_output", "-", true, "", "plug-in output: standard output"},
    {"dropped", "none", false, "", "plug-in output: nowhere"},
    {"named_file", "plugin.log", false, "plugin.log", "plug-in output: {dir}/plugin.log"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunPluginOutput, testing::ValuesIn(kPluginOutputCases),
                         [](const auto& row) { return std::string(row.param.name); });

// --- readable alarms ---------------------------------------------------------

TEST(Run, ALimitAlarmSaysWhichLimitWasPassedInWhichDirectionAndAtWhichLevel) {
  ScratchDir dir;
  std::vector<std::string> args = base_run("mode5.json");
  args.insert(args.end(), {"--simulate", kExamples + "/scenarios/overvoltage.json", "--rounds", "9",
                           "--plugin-output", "none"});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("round 3: Ua 254.2 V  Ub 229.8 V  Uc 230.4 V  Ia 5.00 A  Ib 5.00 A  "
                            "Ic 5.00 A | raised Ua upper limit 253 V reached (254.2 V), level 2\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("| cleared Ua back from upper limit 253 V (248.9 V, recovery 250 V), "
                            "level 2\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(last_line(result.err),
            "pmx-host: 9 rounds, 9 completed, 0 failed; alarms 1 raised, 1 cleared");
}

// In mode 3 a rule's comparison word says which way the value went.
struct ComparisonWordCase {
  const char* name;
  const char* scenario;  // under examples/scenarios
  const char* raised;
  const char* cleared;
};

class RunComparisonWords : public testing::TestWithParam<ComparisonWordCase> {};

TEST_P(RunComparisonWords, AModeThreeAlarmSaysAboveForAnUpperRuleAndBelowForALowerOne) {
  const ComparisonWordCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args = base_run("mode3.json");
  args.insert(args.end(),
              {"--simulate", kExamples + "/scenarios/" + c.scenario, "--rounds", "10",
               "--host-tables", kExamples + "/host_tables/mode3.json", "--plugin-output", "none"});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(c.raised), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(c.cleared), std::string::npos) << result.err;
}

const ComparisonWordCase kComparisonWordCases[] = {
    {"upper_rule_over_voltage", "overvoltage.json",
     "round 3: Ua 254.2 V  Ub 229.8 V  Uc 230.4 V  Ia 5.00 A  Ib 5.00 A  Ic 5.00 A | raised Ua "
     "above 250 V (100200301001), level 2\n",
     "| cleared Ua no longer above 250 V (100200301001), level 2\n"},
    {"lower_rule_phase_loss", "phase_c_loss.json",
     "round 4: Ua 229.9 V  Ub 230.2 V  Uc 0.0 V  Ia 5.00 A  Ib 4.90 A  Ic 0.00 A | raised Uc "
     "below 190 V (100200303002), level 1\n",
     "| cleared Uc no longer below 190 V (100200303002), level 1\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunComparisonWords, testing::ValuesIn(kComparisonWordCases),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the event log is never replaced by accident -----------------------------

TEST(Run, AnExistingEventLogIsKeptUnlessForced) {
  ScratchDir dir;
  const std::string old_events = "{\"event\": \"from an earlier run\"}\n";
  dir.write("events.jsonl", old_events);
  std::vector<std::string> args = base_run("mode1.json");
  args.insert(args.end(), {"--simulate", "--rounds", "1", "--events", "events.jsonl"});
  const ProgramResult refused = run_host(args, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(read_file(dir.file("events.jsonl")), old_events);

  args.push_back("--force");
  const ProgramResult forced = run_host(args, dir.path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(events_named(json_lines(read_file(dir.file("events.jsonl"))), "publish").size(), 1u);
}

// --- a clean end -----------------------------------------------------------

// Processes whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string cmdline = read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(proc);
  return found;
}

// Starts a run on a steady simulated meter and waits (within a safety limit)
// until a few rounds are stored.
class SteadyRun {
 public:
  SteadyRun()
      : scenario_path_(dir_.write("steady.json", scenario({scenario_round(reading_of_round(1))}))) {
    std::vector<std::string> args = base_run("mode1.json");
    args.insert(args.end(), {"--simulate", scenario_path_, "--events", "-", "--history",
                             "history.db", "--plugin-output", "-"});
    host_ = std::make_unique<HostProcess>(args, dir_.path());
    host_->wait_until(
        [this] { return events_named(json_lines(host_->out()), "history").size() >= 3; });
  }

  HostProcess& host() { return *host_; }
  const ScratchDir& dir() const { return dir_; }
  std::vector<pid_t> simulators() const { return processes_mentioning(simulator_tag()); }
  std::string simulator_tag() const { return "--scenario " + scenario_path_; }

 private:
  ScratchDir dir_;
  std::string scenario_path_;
  std::unique_ptr<HostProcess> host_;
};

TEST(Run, ASimulatorThatDiesIsReportedWithHowItEnded) {
  SteadyRun run;
  const std::vector<pid_t> simulators = run.simulators();
  ASSERT_EQ(simulators.size(), 1u) << "the simulator is not running";
  ::kill(simulators[0], SIGKILL);
  const ProgramResult result = run.host().wait();

  EXPECT_EQ(result.status, 1) << result.err;
  const std::string line = last_line(result.err);
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(pmx-host: /dev/pts/[0-9]+: the simulator killed by signal 9 \(Killed\))")))
      << line;
}

TEST(Run, SigtermEndsARunCleanlyWithEventsAloneOnStandardOutput) {
  SteadyRun run;
  ASSERT_EQ(run.simulators().size(), 1u) << "the simulator is not running";
  run.host().signal(SIGTERM);
  const ProgramResult result = run.host().wait();
  const ScratchDir& dir = run.dir();

  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<Json::Value> events = json_lines(result.out);
  const std::size_t stored = events_named(events, "history").size();
  EXPECT_GE(stored, 3u);
  EXPECT_EQ(history_rows(dir.file("history.db")).size(), stored);
  EXPECT_TRUE(run.simulators().empty()) << "the simulator outlived the run";
  // With standard output taken by events, the plug-in's lines went to error.
  EXPECT_NE(result.err.find("parse ini/yaml filename:./ini/unicom/pmx4410tq.ini"),
            std::string::npos);
  EXPECT_EQ(result.out.find("PMX4410TQ::process_payload len"), std::string::npos);
}

}  // namespace
}  // namespace bench_host_test
