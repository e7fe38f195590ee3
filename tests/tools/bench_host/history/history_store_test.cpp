// The SQLite history: rows come back as stored, in order, across reopening;
// a file that is not this history is refused and left exactly as it was.
#include <sqlite3.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "shared/bench_error.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::HistoryRow;
using bench_host::HistoryStore;
using bench_host::InputError;

// Builds a record of identical bytes, so a row returned with another row's record shows up at
// once. The default of 119 bytes is the length that history_decoded reads; other lengths are
// stored but decode to NULL.
std::vector<unsigned char> record_of(unsigned char fill, std::size_t length = 119) {
  return std::vector<unsigned char>(length, fill);
}

// Prepares a file through SQLite directly, without HistoryStore, so a test can start from a schema
// the store would not write itself. It creates the file if needed and runs every statement in sql,
// stopping at the first that fails. The ASSERT leaves only this function, so the calling test goes
// on after a failed open.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // The check does not abort, so the message is still freed and the connection closed after an
  // error. On success error stays null, which sqlite3_free accepts.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(HistoryStore, RowsComeBackAsStoredOldestFirstAcrossReopening) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  {
    // The inner block closes the store before the file is opened again, so the rows read below
    // have come from the file and not from a live connection.
    HistoryStore store = HistoryStore::open_for_append(path);
    const auto first = record_of(0x11);
    store.append(std::string("2025-03-04T05:06:07"), "2025-03-04T05:06:08", 7, first.data(),
                 first.size());
    // A record without a calendar time keeps a NULL round time.
    const auto second = record_of(0x22);
    // 4294967295 is the largest 32-bit unsigned value. It would come back changed if data_id
    // passed through a signed 32-bit integer on the way in or out.
    store.append(std::nullopt, "2025-03-04T05:06:09", 4294967295u, second.data(), second.size());
  }
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    // Five bytes instead of 119: the store keeps a record of whatever length it is given, and the
    // length must survive the round trip as well.
    const auto third = record_of(0x33, 5);
    store.append(std::string("2025-03-04T05:06:10"), "2025-03-04T05:06:10", 8, third.data(),
                 third.size());
  }

  HistoryStore reader = HistoryStore::open_for_reading(path);
  const std::vector<HistoryRow> rows = reader.read_all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].round_time, std::optional<std::string>("2025-03-04T05:06:07"));
  EXPECT_EQ(rows[0].host_time, "2025-03-04T05:06:08");
  EXPECT_EQ(rows[0].data_id, 7u);
  EXPECT_EQ(rows[0].record, record_of(0x11));
  // A missing round time must come back as nullopt and not as an empty string.
  EXPECT_EQ(rows[1].round_time, std::nullopt);
  EXPECT_EQ(rows[1].data_id, 4294967295u);
  EXPECT_EQ(rows[1].record, record_of(0x22));
  EXPECT_EQ(rows[2].record, record_of(0x33, 5));
  // Only the growth of the ids is fixed here, also across the reopening; their exact values are
  // left open.
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);
}

TEST(HistoryStore, AnEmptyFileBecomesAHistory) {
  ScratchDir dir;
  // SQLite takes a zero-length file for a database without tables. It therefore counts as new and
  // gets the schema, unlike a file with other content, which is refused.
  const std::string path = dir.write("history.db", "");
  HistoryStore store = HistoryStore::open_for_append(path);
  const auto record = record_of(0x44);
  store.append(std::nullopt, "2025-01-01T00:00:00", 1, record.data(), record.size());
  EXPECT_EQ(store.read_all().size(), 1u);
}

// One refused file: make builds it at the given path, name becomes the suffix of the test name,
// and message is the start of the expected error text.
struct ForeignFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* message;  // after "<file>: "
};

class HistoryStoreRefuses : public testing::TestWithParam<ForeignFile> {};

// Builds the file, keeps a copy of its bytes, tries both ways of opening it and then compares the
// bytes once for both attempts.
TEST_P(HistoryStoreRefuses, AFileThatIsNotThisHistoryAndLeavesItUntouched) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  GetParam().make(path);
  const std::string before = read_file(path);

  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "open_for_append" : "open_for_reading");
    // Only InputError is caught. An exception of another type leaves the test body and fails it,
    // so a refusal has to be reported as an input error. ADD_FAILURE does not return, so the
    // second way of opening is still tried after the first went wrong.
    try {
      if (append) {
        HistoryStore::open_for_append(path);
      } else {
        HistoryStore::open_for_reading(path);
      }
      ADD_FAILURE() << "opened a foreign file";
    } catch (const InputError& e) {
      // rfind with position 0 can match only at the start, so this is a "starts with" check. The
      // message must begin with the path and the expected reason; text may follow.
      EXPECT_EQ(std::string(e.what()).rfind(path + ": " + GetParam().message, 0), 0u) << e.what();
    }
  }
  // Comparing bytes also catches changes that leave the tables alone, such as a switch of journal
  // mode, which SQLite records in the file header.
  EXPECT_EQ(read_file(path), before);
  // SQLite puts its write-ahead log and rollback journal beside the database under these suffixes.
  // One left behind would mean that the refused file had been touched.
  EXPECT_FALSE(file_exists(path + "-wal"));
  EXPECT_FALSE(file_exists(path + "-journal"));
}

const ForeignFile kForeignFiles[] = {
    {"text_file",
     [](const std::string& path) {
       ScratchDir::write_at(path, "round,Ua\n1,230.0\n2,229.5\n3,231.2\n4,230.4\n5,229.9\n");
     },
     "not a history database"},
    {"foreign_table",
     [](const std::string& path) {
       // This is a valid SQLite database whose user_version is still the default 0, so the refusal
       // has to come from the table it holds, and the message names that table.
       run_sql(path,
               "CREATE TABLE readings (t TEXT, v REAL); INSERT INTO readings VALUES ('a', 1)");
     },
     "not a bench-host history (foreign table \"readings\")"},
    {"other_schema_version",
     [](const std::string& path) {
       // The history table has the right columns here, which leaves the version as the only reason
       // to refuse. When the store learns a new schema version, this number and the range in the
       // message have to move with it.
       run_sql(path,
               "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
               "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
               "PRAGMA user_version = 7");
     },
     "not a bench-host history (schema version 7, expected 1 to 6)"},
    {"version_2_without_its_tables",
     [](const std::string& path) {
       // The version is in the supported range but only the version 1 table exists. The number
       // alone must not be believed: the tables have to match it.
       run_sql(path,
               "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
               "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
               "PRAGMA user_version = 2");
     },
     "not a bench-host history (its tables are not those of schema version 2)"},
    {"history_table_with_other_columns",
     [](const std::string& path) {
       // Table name and version both fit version 1, so only a look at the columns can tell this
       // file apart.
       run_sql(path,
               "CREATE TABLE history (id INTEGER PRIMARY KEY, blob BLOB); PRAGMA user_version = 1");
     },
     "not a bench-host history (the history table has other columns)"},
};

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which limits what ForeignFile::name may hold.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryStoreRefuses, testing::ValuesIn(kForeignFiles),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HistoryStore, ReadingAHistoryThatDoesNotExistNamesTheFileAndCreatesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("missing.db");
  try {
    HistoryStore::open_for_reading(path);
    FAIL() << "opened a missing file";
  } catch (const InputError& e) {
    // SQLite's plain open call would create the missing file and succeed. Reading must fail
    // instead, and the check after the catch confirms that no empty database was left at the path.
    EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot open the history: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(file_exists(path));
}

namespace history_v2 {

using bench_host::AlarmRow;
using bench_host::OutageRow;
using bench_host::RoundRow;
using bench_host::TimeRange;

// The old schema is spelled out as a literal and not taken from the store, so it stays the same
// when the store's own schema moves on. The same holds for the later version fixtures built below.
constexpr const char* kVersion1 =
    "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
    "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
    "PRAGMA user_version = 1;";

// A record whose Ua field holds 481C2300 (230.1 V) and Ic 50000 (5 A).
std::vector<unsigned char> meter_record() {
  // Every byte not set below stays zero, so only the fields under test carry a value. Byte 0 is
  // what the view shows as record_data_id.
  std::vector<unsigned char> record(119, 0);
  record[0] = 7;
  const unsigned char ua[] = {0x48, 0x1C, 0x23, 0x00};
  // The fields are little-endian 32-bit integers in units of 1/10000. Bytes 48 1C 23 00 give
  // 0x00231C48 = 2301000, which is 230.1; bytes 50 C3 00 00 at offset 32 give 0x0000C350 = 50000,
  // which is 5.0.
  std::copy(std::begin(ua), std::end(ua), record.begin() + 12);
  const unsigned char ic[] = {0x50, 0xC3, 0x00, 0x00};
  std::copy(std::begin(ic), std::end(ic), record.begin() + 32);
  record[4] = 0x34;  // register 7 = 0x1234
  record[5] = 0x12;
  return record;
}

// Returns the first column of the first row as text, whatever its type, so numbers are compared as
// SQLite prints them, for example "5.0". SQL NULL becomes "NULL"; a failed statement or an empty
// result fails the test and yields "<no row>". The read-only open keeps the check from creating or
// changing the file.
std::string single_text(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string text = "<no row>";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* value = sqlite3_column_text(statement, 0);
    // The text is copied here because SQLite's pointer is no longer valid once the statement is
    // finalized.
    text = value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
}

TEST(HistoryStoreVersion2, AVersion1FileIsBroughtForwardWithItsRecordsKept) {
  ScratchDir dir;
  const std::string path = dir.file("old.db");
  // The two times differ by one second so that the check on rounds[0].time can tell which of them
  // was used.
  run_sql(path, (std::string(kVersion1) +
                 "INSERT INTO history (round_time, host_time, data_id, record) VALUES "
                 "('2025-03-04T05:06:07', '2025-03-04T05:06:08', 7, zeroblob(119))")
                    .c_str());

  // Read as it is: its records are completed rounds at their host time.
  {
    HistoryStore reader = HistoryStore::open_for_reading(path);
    EXPECT_EQ(reader.found_version(), 1);
    // An empty range has no bounds and selects everything. Version 1 has no rounds table, so the
    // round is made up from the history row itself.
    const std::vector<RoundRow> rounds = reader.read_rounds({});
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_TRUE(rounds[0].completed);
    EXPECT_EQ(rounds[0].time, "2025-03-04T05:06:08");
    EXPECT_EQ(rounds[0].record.size(), 119u);
    // There is no alarms table in this file either; that has to read as no alarms and not as an
    // error.
    EXPECT_TRUE(reader.read_alarms({}).empty());
  }
  // Opening for reading must not upgrade the file. The number on disk is checked after the reader
  // has closed.
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "1");

  {
    HistoryStore store = HistoryStore::open_for_append(path);
    EXPECT_TRUE(store.migrated());
    // found_version keeps the version met on opening, even though this same call has already
    // brought the file forward.
    EXPECT_EQ(store.found_version(), 1);
    EXPECT_EQ(store.read_all().size(), 1u);
  }
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "6");
  // The view does not exist in version 1, so this shows that the migration created it and that it
  // covers the old row.
  EXPECT_EQ(single_text(path, "SELECT count(*) FROM history_decoded"), "1");
  // Once brought forward it opens as it is.
  HistoryStore again = HistoryStore::open_for_append(path);
  EXPECT_FALSE(again.migrated());
}

TEST(HistoryStoreVersion2, TheDecodedViewReadsTheRecordFields) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    const auto record = meter_record();
    store.append(std::nullopt, "2025-03-04T05:06:08", 7, record.data(), record.size());
    // One byte short and filled with 0xFF. Bytes 12 to 15, where Ua lies, are all present, so a
    // view that did not check the length would return a number here and not NULL.
    const auto short_record = record_of(0xFF, 118);
    store.append(std::nullopt, "2025-03-04T05:06:09", 7, short_record.data(), short_record.size());
  }
  EXPECT_EQ(single_text(path, "SELECT Ua FROM history_decoded WHERE id = 1"), "230.1");
  EXPECT_EQ(single_text(path, "SELECT Ic FROM history_decoded WHERE id = 1"), "5.0");
  // Register 7 is stored low byte first: 0x34, 0x12 is 0x1234, which is 4660.
  EXPECT_EQ(single_text(path, "SELECT r7 FROM history_decoded WHERE id = 1"), "4660");
  EXPECT_EQ(single_text(path, "SELECT record_data_id FROM history_decoded WHERE id = 1"), "7");
  // A record of another length decodes to nothing rather than to a wrong value.
  EXPECT_EQ(single_text(path, "SELECT Ua FROM history_decoded WHERE id = 2"), "NULL");
}

TEST(HistoryStoreVersion2, RoundsAlarmsAndOutagesComeBackWithinATimeRange) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  // Texts that would change an SQL statement built from them are stored as text.
  const std::string hostile = "x'); DROP TABLE rounds; --";
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    // The run has to begin before anything is recorded, because rounds, alarms and outages belong
    // to a run. In this new file it gets id 1, which is checked through run_id below.
    store.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}");
    const auto record = meter_record();
    RoundRow first;
    first.round = 1;
    first.time = "2025-03-04T05:06:07.100";
    first.completed = true;
    // append returns the id of the history row, and history_id ties the round to it. That link is
    // how read_rounds finds the record; the failed rounds leave it unset and come back with an
    // empty record.
    first.history_id = store.append(std::nullopt, first.time, 7, record.data(), record.size());
    store.record_round(first);
    RoundRow second;
    second.round = 2;
    // The last millisecond of one day, with the next round on the first millisecond of the
    // following day, so a day bound that is off by the smallest step shows up.
    second.time = "2025-03-04T23:59:59.999";
    second.kind = "timeout";
    second.detail = hostile;
    store.record_round(second);
    RoundRow third;
    third.round = 3;
    third.time = "2025-03-05T00:00:00.000";
    third.kind = "link_down";
    third.detail = "connection refused";
    store.record_round(third);
    AlarmRow alarm;
    alarm.round = 2;
    alarm.time = second.time;
    alarm.signal_id = "p41_44_0";
    alarm.alarm_id = "321415001";
    alarm.level = 1;
    alarm.caption = "输入电源中断";
    alarm.detail = hostile;
    alarm.active = true;
    store.record_alarm(alarm);
    store.record_outage(OutageRow{
        0, "2025-03-04T23:59:59.999", "2025-03-05T00:00:01.000", "connection refused", 1, {}});
  }
  HistoryStore reader = HistoryStore::open_for_reading(path);

  struct Case {
    const char* name;
    TimeRange range;
    std::vector<int> rounds;
  };
  // A bound covers the whole unit it names. Up to "2025-03-04" includes 23:59:59.999 but not
  // midnight after it, and up to "05:06:07" includes 05:06:07.100, which a plain text comparison
  // would drop because the longer text sorts later.
  const Case cases[] = {
      {"everything", {}, {1, 2, 3}},
      {"a_whole_day_by_its_date", {"2025-03-04", "2025-03-04"}, {1, 2}},
      {"from_a_minute", {"2025-03-04T23:59", ""}, {2, 3}},
      {"up_to_a_second", {"", "2025-03-04T05:06:07"}, {1}},
      {"nothing_after", {"2025-03-06", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    for (const RoundRow& round : reader.read_rounds(c.range)) seen.push_back(round.round);
    EXPECT_EQ(seen, c.rounds);
  }
  const std::vector<RoundRow> rounds = reader.read_rounds({});
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0].record, meter_record());
  EXPECT_EQ(rounds[0].run_id, 1);
  EXPECT_FALSE(rounds[1].completed);
  EXPECT_EQ(rounds[1].kind, "timeout");
  EXPECT_EQ(rounds[1].detail, hostile);
  EXPECT_TRUE(rounds[1].record.empty());
  const std::vector<AlarmRow> alarms = reader.read_alarms({"2025-03-04T23", ""});
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].caption, "输入电源中断");
  EXPECT_EQ(alarms[0].detail, hostile);
  EXPECT_TRUE(alarms[0].active);
  // An outage that overlaps the range belongs to it.
  EXPECT_EQ(reader.read_outages({"2025-03-05", ""}).size(), 1u);
  EXPECT_EQ(reader.read_outages({"2025-03-06", ""}).size(), 0u);
}

TEST(TimeRange, BoundsAreWholeFieldsOfALocalTime) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;  // empty: accepted
  };
  // A time may stop after any whole field from the date on, and a space may stand for the T.
  // Fields without their leading zero, half-written fields, month 13 and hour 24 are refused, and
  // the message names the option at fault.
  const Case cases[] = {
      {"2025-03-04", "2025-03-04T05", ""},
      {"2025-03-04 05:06", "2025-03-04T05:06:07.5", ""},
      {"2025-03-04T05:06:07.123", "", ""},
      {"", "", ""},
      {"2025-3-4", "", "--from: \"2025-3-4\" is not a time"},
      {"2025-13-01", "", "--from: \"2025-13-01\" is not a time"},
      {"", "2025-03-04T24", "--to: \"2025-03-04T24\" is not a time"},
      {"", "2025-03-04T05:0", "--to: \"2025-03-04T05:0\" is not a time"},
      {"", "'; DROP TABLE rounds; --", "--to: \"'; DROP TABLE rounds; --\" is not a time"},
      {"2025-03-05", "2025-03-04", "--from 2025-03-05 lies after --to 2025-03-04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    try {
      const TimeRange range = bench_host::parse_time_range(c.from, c.to);
      // Reached only if parsing succeeded, so a row that expects an error fails here when none is
      // thrown.
      EXPECT_STREQ(c.error, "");
      // Stored times use T, and a space sorts before T, so a bound that kept its space would
      // compare wrongly with them as text.
      EXPECT_EQ(range.from.find(' '), std::string::npos);
    } catch (const InputError& e) {
      // Needed beside the next check: an empty expected text is a prefix of every message, so an
      // accepted row that was refused would otherwise pass.
      EXPECT_NE(std::string(c.error), "");
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// Version 2 as run wrote it, with one run, one round and its record.
constexpr const char* kVersion2 =
    "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
    "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL, "
    "port TEXT NOT NULL, limits TEXT NOT NULL);"
    "CREATE TABLE rounds (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id INTEGER NOT NULL "
    "REFERENCES runs(id), round INTEGER NOT NULL, time TEXT NOT NULL, outcome TEXT NOT NULL "
    "CHECK (outcome IN ('completed', 'failed')), kind TEXT, detail TEXT, history_id INTEGER "
    "REFERENCES history(id));"
    "CREATE INDEX rounds_by_time ON rounds(time);"
    "CREATE TABLE alarms (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id INTEGER NOT NULL "
    "REFERENCES runs(id), round INTEGER NOT NULL, time TEXT NOT NULL, signal_id TEXT NOT NULL, "
    "alarm_id TEXT NOT NULL, level INTEGER NOT NULL, caption TEXT NOT NULL, detail TEXT NOT "
    "NULL, active INTEGER NOT NULL);"
    "CREATE TABLE outages (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id INTEGER NOT NULL "
    "REFERENCES runs(id), began TEXT NOT NULL, ended TEXT NOT NULL, reason TEXT NOT NULL, "
    "rounds_missed INTEGER NOT NULL);"
    "CREATE VIEW history_decoded AS SELECT id, round_time, host_time, data_id FROM history;"
    "INSERT INTO history VALUES (1, NULL, '2025-03-04T05:06:07.000', 7, zeroblob(119));"
    "INSERT INTO runs VALUES (1, '2025-03-04T05:00:00.000', '/dev/pts/1', '{}');"
    "INSERT INTO rounds VALUES (1, 1, 1, '2025-03-04T05:06:07.000', 'completed', NULL, NULL, 1);"
    "PRAGMA user_version = 2;";

TEST(HistoryStoreVersion3, AVersion2FileBecomesALoneMetersAndTakesSiteMeters) {
  ScratchDir dir;
  const std::string path = dir.file("old.db");
  run_sql(path, kVersion2);
  {
    HistoryStore reader = HistoryStore::open_for_reading(path);
    EXPECT_EQ(reader.found_version(), 2);
    // An empty string as meter is a filter of its own, selecting rounds without a meter name,
    // whereas leaving the argument out selects all meters. Version 2 has no meter column, yet its
    // rounds must match the empty name.
    ASSERT_EQ(reader.read_rounds({}, std::string()).size(), 1u);
    // The unnamed meter is not listed; meters() holds only real names, as the check after the
    // migration shows again.
    EXPECT_TRUE(reader.meters().empty());
  }
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    EXPECT_TRUE(store.migrated());
    EXPECT_EQ(store.found_version(), 2);
    store.begin_run("2025-03-05T00:00:00.000", "/dev/pts/2", "{}", "feeder-1");
    RoundRow round;
    round.round = 1;
    round.time = "2025-03-05T00:00:01.000";
    round.completed = true;
    const auto record = meter_record();
    round.history_id = store.append(std::nullopt, round.time, 11, record.data(), record.size());
    store.record_round(round);
  }
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "6");
  // The version 2 view has neither meter nor Ua, so both queries also show that the migration
  // replaced the view. The fixture already holds history row 1, which makes the new record row 2.
  EXPECT_EQ(single_text(path, "SELECT meter FROM history_decoded WHERE id = 2"), "feeder-1");
  EXPECT_EQ(single_text(path, "SELECT Ua FROM history_decoded WHERE id = 2"), "230.1");

  HistoryStore reader = HistoryStore::open_for_reading(path);
  EXPECT_EQ(reader.meters(), std::vector<std::string>{"feeder-1"});
  const std::vector<RoundRow> all = reader.read_rounds({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].meter, "");
  EXPECT_EQ(all[1].meter, "feeder-1");
  const std::vector<bench_host::HistoryRow> records = reader.read_all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].meter, "");
  EXPECT_EQ(records[1].meter, "feeder-1");
}

TEST(HistoryStoreVersion3, MetersOfASiteShareTheFileAndAreReadApart) {
  ScratchDir dir;
  const std::string path = dir.file("site.db");
  {
    // One store per meter on the one file, written in turns as a cycle does.
    HistoryStore a = HistoryStore::open_for_append(path);
    // The first open has created the schema by now, so the second store has to accept a file that
    // another connection still holds open.
    HistoryStore b = HistoryStore::open_for_append(path);
    a.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "a");
    b.begin_run("2025-03-04T05:00:00.000", "/dev/pts/9", "{}", "b");
    for (int cycle = 1; cycle <= 2; ++cycle) {
      // The writes alternate between two open connections, so neither store may keep the file
      // locked between calls. The rows carry no meter of their own; it comes from the run each
      // store began.
      for (HistoryStore* store : {&a, &b}) {
        RoundRow round;
        round.round = cycle;
        round.time = "2025-03-04T05:00:0" + std::to_string(cycle) + ".000";
        round.completed = store == &a;
        round.kind = store == &a ? "" : "timeout";
        store->record_round(round);
      }
    }
    AlarmRow alarm;
    alarm.round = 2;
    alarm.time = "2025-03-04T05:00:02.000";
    alarm.signal_id = "p41_44_0";
    alarm.alarm_id = "321415001";
    a.record_alarm(alarm);
    b.record_outage(
        OutageRow{0, "2025-03-04T05:00:01.000", "2025-03-04T05:00:02.000", "offline", 2, {}});
  }
  HistoryStore reader = HistoryStore::open_for_reading(path);
  EXPECT_EQ(reader.meters(), (std::vector<std::string>{"a", "b"}));

  struct Case {
    const char* name;
    std::optional<std::string> meter;
    std::vector<std::string> rounds;  // meter:round
    std::size_t alarms;
    std::size_t outages;
  };
  const Case cases[] = {
      {"every_meter", std::nullopt, {"a:1", "b:1", "a:2", "b:2"}, 1, 1},
      {"meter_a", std::string("a"), {"a:1", "a:2"}, 1, 0},
      {"meter_b", std::string("b"), {"b:1", "b:2"}, 0, 1},
      {"no_such_meter", std::string("c"), {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    for (const RoundRow& round : reader.read_rounds({}, c.meter))
      seen.push_back(round.meter + ":" + std::to_string(round.round));
    EXPECT_EQ(seen, c.rounds);
    EXPECT_EQ(reader.read_alarms({}, c.meter).size(), c.alarms);
    EXPECT_EQ(reader.read_outages({}, c.meter).size(), c.outages);
  }
}

// A version 3 file: version 2 with the meters.
const std::string kVersion3 = std::string(kVersion2) +
                              "ALTER TABLE runs ADD COLUMN meter TEXT NOT NULL DEFAULT '';"
                              "ALTER TABLE history ADD COLUMN meter TEXT NOT NULL DEFAULT '';"
                              "UPDATE runs SET meter = 'feeder-1';"
                              "PRAGMA user_version = 3;";

TEST(HistoryStoreVersion4, AVersion3FileGainsLedgersThatNameTheirMeterAndLine) {
  ScratchDir dir;
  const std::string path = dir.file("site.db");
  run_sql(path, kVersion3.c_str());
  {
    HistoryStore reader = HistoryStore::open_for_reading(path);
    EXPECT_EQ(reader.found_version(), 3);
    // Version 3 has no tables for ledgers or buses, and both must read as empty.
    EXPECT_TRUE(reader.read_ledgers({}).empty());
    EXPECT_TRUE(reader.read_buses({}).empty());
  }
  {
    HistoryStore a = HistoryStore::open_for_append(path);
    // The open above has already migrated the file, so the second store meets the current version.
    // That is why only the first is asked for version 3.
    HistoryStore b = HistoryStore::open_for_append(path);
    EXPECT_EQ(a.found_version(), 3);
    a.begin_run("2025-03-05T00:00:00.000", "/dev/pts/2", "{}", "feeder-1");
    b.begin_run("2025-03-05T00:00:00.000", "/dev/pts/2", "{}", "feeder-2");
    // The returned id is shared by both ledgers: one bus serves several meters, and its
    // utilisation is stored once.
    const int64_t bus = a.record_bus({0, "2025-03-05T00:01:00.000", "/dev/pts/2", 0.25});
    bench_host::LedgerRow answered;
    answered.bus_id = bus;
    answered.ended = "2025-03-05T00:01:00.000";
    answered.requests = 10;
    answered.replies = 9;
    answered.replies_by_kind = {{"data", 7}, {"exception", 2}};
    answered.faults = {{"crc", 1}};
    answered.response_p50_ms = 21.5;
    answered.response_p95_ms = 30;
    answered.response_max_ms = 31.25;
    a.record_ledger(answered);
    bench_host::LedgerRow silent;
    silent.bus_id = bus;
    silent.ended = "2025-03-05T00:01:00.001";
    silent.requests = 2;
    silent.faults = {{"exception 2", 1}, {"timeout", 2}};
    silent.times_offline = 1;
    silent.offline_s = 55.5;
    silent.rounds_skipped = 7;
    silent.probes = 3;
    b.record_ledger(silent);
  }
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "6");
  HistoryStore reader = HistoryStore::open_for_reading(path);
  const std::vector<bench_host::LedgerRow> all = reader.read_ledgers({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].meter, "feeder-1");
  EXPECT_EQ(all[0].faults, (std::vector<std::pair<std::string, long>>{{"crc", 1}}));
  EXPECT_EQ(all[0].replies_by_kind,
            (std::vector<std::pair<std::string, long>>{{"data", 7}, {"exception", 2}}));
  EXPECT_EQ(all[0].response_max_ms, 31.25);
  // This was never set on the ledger; it is fetched from the bus row through bus_id. The fractions
  // in this test, such as 0.25 and 31.25, are exact in binary, so they can be compared for
  // equality.
  EXPECT_EQ(all[0].bus_utilisation, 0.25);
  // Nothing answered: no response times, not times of zero.
  EXPECT_EQ(all[1].meter, "feeder-2");
  EXPECT_FALSE(all[1].response_p50_ms.has_value());
  EXPECT_EQ(all[1].faults,
            (std::vector<std::pair<std::string, long>>{{"exception 2", 1}, {"timeout", 2}}));
  EXPECT_EQ(all[1].offline_s, 55.5);
  EXPECT_EQ(all[1].rounds_skipped, 7);
  EXPECT_EQ(all[1].probes, 3);
  EXPECT_EQ(reader.read_ledgers({}, std::string("feeder-2")).size(), 1u);
  EXPECT_TRUE(reader.read_ledgers({"2025-03-06", ""}).empty());
  ASSERT_EQ(reader.read_buses({}).size(), 1u);
  EXPECT_EQ(reader.read_buses({})[0].port, "/dev/pts/2");
}

// A version 4 file: ledgers without their replies by kind.
const std::string kVersion4 =
    kVersion3.substr(0, kVersion3.rfind("PRAGMA")) +
    "CREATE TABLE buses (id INTEGER PRIMARY KEY AUTOINCREMENT, ended TEXT NOT NULL,"
    " port TEXT NOT NULL, utilisation REAL NOT NULL);"
    "CREATE TABLE ledgers (run_id INTEGER PRIMARY KEY REFERENCES runs(id),"
    " bus_id INTEGER REFERENCES buses(id), ended TEXT NOT NULL, requests INTEGER NOT NULL,"
    " replies INTEGER NOT NULL, faults TEXT NOT NULL, response_p50_ms REAL,"
    " response_p95_ms REAL, response_max_ms REAL, times_offline INTEGER NOT NULL,"
    " offline_s REAL NOT NULL, rounds_skipped INTEGER NOT NULL, probes INTEGER NOT NULL,"
    " probes_answered INTEGER NOT NULL);"
    "INSERT INTO ledgers VALUES ((SELECT max(id) FROM runs), NULL, '2025-03-04T00:01:00.000',"
    " 12, 8, '{\"exception\": 4}', 20, 25, 26, 0, 0, 0, 0, 0);"
    "PRAGMA user_version = 4;";

TEST(HistoryStoreVersion5, AVersion4FilesLedgersAreKeptAndNewOnesCountRepliesByKind) {
  ScratchDir dir;
  const std::string path = dir.file("site.db");
  run_sql(path, kVersion4.c_str());
  {
    HistoryStore reader = HistoryStore::open_for_reading(path);
    EXPECT_EQ(reader.found_version(), 4);
    const std::vector<bench_host::LedgerRow> old = reader.read_ledgers({});
    // The fixture's ledger has a NULL bus_id, and it must still be returned although there is no
    // bus to take a utilisation from.
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].replies, 8);
    // The old row counts 8 replies without saying of which kind. The kinds stay empty, both here
    // and after the migration, and are not derived from the total or the faults.
    EXPECT_TRUE(old[0].replies_by_kind.empty());
  }
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    EXPECT_TRUE(store.migrated());
    store.begin_run("2025-03-05T00:00:00.000", "/dev/pts/2", "{}", "feeder-2");
    bench_host::LedgerRow ledger;
    ledger.ended = "2025-03-05T00:01:00.000";
    ledger.requests = 12;
    ledger.replies = 12;
    ledger.replies_by_kind = {{"data", 8}, {"exception", 4}};
    store.record_ledger(ledger);
  }
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "6");
  HistoryStore reader = HistoryStore::open_for_reading(path);
  const std::vector<bench_host::LedgerRow> all = reader.read_ledgers({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].replies, 8);
  EXPECT_TRUE(all[0].replies_by_kind.empty());
  EXPECT_EQ(all[1].replies, 12);
  EXPECT_EQ(all[1].replies_by_kind,
            (std::vector<std::pair<std::string, long>>{{"data", 8}, {"exception", 4}}));
}

// A version 5 file: ledgers without what their time-out is judged by.
const std::string kVersion5 =
    kVersion4.substr(0, kVersion4.rfind("PRAGMA")) +
    "ALTER TABLE ledgers ADD COLUMN replies_by_kind TEXT NOT NULL DEFAULT '{}';"
    "PRAGMA user_version = 5;";

TEST(HistoryStoreVersion6, AVersion5FilesLedgersAreKeptAndNewOnesKeepTheirTimeout) {
  ScratchDir dir;
  const std::string path = dir.file("site.db");
  run_sql(path, kVersion5.c_str());
  {
    HistoryStore reader = HistoryStore::open_for_reading(path);
    EXPECT_EQ(reader.found_version(), 5);
    const std::vector<bench_host::LedgerRow> old = reader.read_ledgers({});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].response_max_ms, 26.0);
    // What an old ledger did not measure reads as no value and not as zero; the checks after the
    // migration require the same of the upgraded row.
    EXPECT_EQ(old[0].request_wire_ms, std::nullopt);
  }
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    EXPECT_TRUE(store.migrated());
    EXPECT_EQ(store.found_version(), 5);
    store.begin_run("2025-03-05T00:00:00.000", "/dev/pts/2", "{}", "feeder-2");
    bench_host::LedgerRow ledger;
    ledger.ended = "2025-03-05T00:01:00.000";
    ledger.response_max_ms = 3.5;
    ledger.request_wire_ms = 8.25;
    ledger.response_timeout_ms = 1000;
    store.record_ledger(ledger);
  }
  EXPECT_EQ(single_text(path, "PRAGMA user_version"), "6");
  HistoryStore reader = HistoryStore::open_for_reading(path);
  const std::vector<bench_host::LedgerRow> all = reader.read_ledgers({});
  // The old ledger ended on 4 March and the new one on 5 March, so the old one is expected first.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].replies, 8);
  EXPECT_EQ(all[0].request_wire_ms, std::nullopt);
  EXPECT_EQ(all[0].response_timeout_ms, std::nullopt);
  EXPECT_EQ(all[1].request_wire_ms, 8.25);
  EXPECT_EQ(all[1].response_timeout_ms, 1000);
}

}  // namespace history_v2

}  // namespace
}  // namespace bench_host_test
