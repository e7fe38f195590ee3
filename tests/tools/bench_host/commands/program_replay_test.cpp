// pmx-host replay: stored records go back through the device's cache restore.
#include <sqlite3.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Each test starts from a history database that the fixture fills by running the host for three
// simulated rounds, then runs the host's replay command on it in the same scratch directory. The
// outcome is judged from outside: exit status, error text, the events file and the rows read back
// through SQLite. Row order ties the checks together, since row i + 1 must come back as round i +
// 1. The replayed database must keep its rows in every case.
constexpr std::size_t kTimeBytes = 112;

// The packed round time of a record as "YYYY-MM-DDTHH:MM:SS".
std::string time_text(const std::vector<uint8_t>& record) {
  // The year is two bytes, low byte first: E9 07 gives 0x07E9, 2025. The record must hold at least
  // 119 bytes, as nothing here checks its length.
  const uint8_t* t = record.data() + kTimeBytes;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t[0] | t[1] << 8, t[2], t[3],
                t[4], t[5], t[6]);
  return text;
}

// Ordered by id, so index i holds row i + 1. If the query cannot be prepared the statement stays
// null, the loop is skipped and the result is empty, which the callers' size checks then catch.
std::vector<std::vector<uint8_t>> stored_records(const std::string& path) {
  std::vector<std::vector<uint8_t>> records;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT record FROM history ORDER BY id", -1, &statement, nullptr);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
    // Copied at once, because SQLite's blob pointer is valid only until the next step or finalize.
    records.emplace_back(blob, blob + sqlite3_column_bytes(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return records;
}

// Stores a record without going through the device, so a test can plant one of any length. The
// ASSERT macros need a void function and leave only this helper, not the calling test.
void add_row(const std::string& path, const std::vector<uint8_t>& record) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO history (round_time, host_time, data_id, record) "
                               "VALUES (NULL, '2025-01-01T00:00:00', 1, ?1)",
                               -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(statement, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

class Replay : public testing::Test {
 protected:
  // A history of three rounds of normal.json.
  void SetUp() override {
    history_ = dir_.file("history.db");
    const ProgramResult result =
        run_host({"run", "--settings", kExamples + "/settings/mode1.json", "--workdir", kExamples,
                  "--simulate", kExamples + "/scenarios/normal.json", "--rounds", "3", "--interval",
                  "0.05", "--history", history_},
                 dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on exactly
    // three rows.
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(stored_records(history_).size(), 3u);
  }

  // Events go to a relative name, which the tests read back from the scratch directory; extra
  // options are appended last.
  ProgramResult replay(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"replay",    "--settings", kExamples + "/settings/mode1.json",
                                  "--workdir", kExamples,    "--history",
                                  history_,    "--events",   "events.jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_host(args, dir_.path());
  }

  ScratchDir dir_;
  std::string history_;
};

TEST_F(Replay, RepublishesEachStoredRecordWithOnlyItsTimeRenewed) {
  const std::vector<std::vector<uint8_t>> stored = stored_records(history_);
  const ProgramResult result = replay({"--history-out", "again.db"});
  ASSERT_EQ(result.status, 0) << result.err;

  const std::vector<Json::Value> events = json_lines(read_file(dir_.file("events.jsonl")));
  const std::vector<Json::Value> published = events_named(events, "publish");
  ASSERT_EQ(published.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const std::vector<uint8_t> bytes = from_hex(published[i]["hex"].asString());
    // 112 bytes of content and 7 of time. This is fatal because time_text reads up to byte 118.
    ASSERT_EQ(bytes.size(), 119u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kTimeBytes, stored[i].begin()));
    // The time bytes carry the time of the restore, never earlier than the store.
    EXPECT_EQ(published[i]["time"].asString(), time_text(bytes));
    // Zero-padded fields from year down to second make text order the same as time order, so
    // comparing strings is enough.
    EXPECT_GE(time_text(bytes), time_text(stored[i]));
    EXPECT_EQ(published[i]["round"].asInt(), static_cast<int>(i + 1));
  }
  // The restore runs the whole round: alarms and the history hand-over too.
  EXPECT_EQ(events_named(events, "alarm").size(), stored.size());
  EXPECT_EQ(events_named(events, "history").size(), stored.size());

  // The replayed history is left as it was; the rows stored again went to
  // --history-out.
  EXPECT_EQ(stored_records(history_), stored);
  // The second database must hold the published bytes whole, renewed time included, not the bytes
  // first stored.
  const std::vector<std::vector<uint8_t>> again = stored_records(dir_.file("again.db"));
  ASSERT_EQ(again.size(), stored.size());
  for (std::size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(again[i], from_hex(published[i]["hex"].asString()));
}

TEST_F(Replay, ARecordOfTheWrongLengthIsRefusedNamingItsRowAndTheRestGoOn) {
  std::vector<uint8_t> short_record = stored_records(history_)[0];
  // 119 bytes become 118, the length the refusal must quote.
  short_record.pop_back();
  add_row(history_, short_record);
  // A good record after the bad one, as row 5, shows that the replay carries on past the refusal.
  add_row(history_, stored_records(history_)[1]);

  const ProgramResult result = replay({});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("pmx-host: " + history_ +
                            ": row 4: the device refused the stored record (118 bytes)"),
            std::string::npos)
      << result.err;
  const std::vector<Json::Value> published =
      events_named(json_lines(read_file(dir_.file("events.jsonl"))), "publish");
  ASSERT_EQ(published.size(), 4u);
  // Rounds are numbered by row, not by successful publish: rows 1, 2, 3 and 5 are published, so
  // the fourth event says round 5.
  EXPECT_EQ(published[3]["round"].asInt(), 5);
  EXPECT_EQ(stored_records(history_).size(), 5u);
}

TEST_F(Replay, TheReplayedHistoryIsNeverTheOutput) {
  const ProgramResult result = replay({"--history-out", history_});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(last_line(result.err),
            "pmx-host: " + history_ + ": --history-out must not be the history being replayed");
  EXPECT_EQ(stored_records(history_).size(), 3u);
  // The refusal comes before the events file is created, so a rejected command leaves no output
  // behind.
  EXPECT_FALSE(file_exists(dir_.file("events.jsonl")));
}

}  // namespace
}  // namespace bench_host_test
