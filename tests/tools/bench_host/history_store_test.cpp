// The SQLite history: rows come back as stored, in order, across reopening;
// a file that is not this history is refused and left exactly as it was.
#include <sqlite3.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "bench_error.h"
#include "history_store.h"
#include "scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::HistoryRow;
using bench_host::HistoryStore;
using bench_host::InputError;

// Fills the whole record with one repeated byte, so a row that came back with another row's bytes
// or a wrong length fails a plain vector comparison.
std::vector<unsigned char> record_of(unsigned char fill, std::size_t length = 119) {
  return std::vector<unsigned char>(length, fill);
}

// Builds databases through SQLite directly, so a file can hold what HistoryStore itself would not
// write. One call may carry several statements parted by semicolons. A failed ASSERT_EQ leaves
// only this helper, not the test that called it.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  // SQLite allocates the message and leaves freeing it to the caller; after a success the pointer
  // is null, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(HistoryStore, RowsComeBackAsStoredOldestFirstAcrossReopening) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  {
    // The block destroys this store before the next one opens, so the third row is added to a file
    // that already holds two.
    HistoryStore store = HistoryStore::open_for_append(path);
    const auto first = record_of(0x11);
    store.append(std::string("2025-03-04T05:06:07"), "2025-03-04T05:06:08", 7, first.data(),
                 first.size());
    // A record without a calendar time keeps a NULL round time.
    const auto second = record_of(0x22);
    // 4294967295 is the largest 32-bit unsigned number; passed through a signed 32-bit column
    // value it would come back as -1.
    store.append(std::nullopt, "2025-03-04T05:06:09", 4294967295u, second.data(), second.size());
  }
  {
    HistoryStore store = HistoryStore::open_for_append(path);
    // Five bytes instead of 119 show that the length is kept with each record and not assumed.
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
  EXPECT_EQ(rows[1].round_time, std::nullopt);
  EXPECT_EQ(rows[1].data_id, 4294967295u);
  EXPECT_EQ(rows[1].record, record_of(0x22));
  EXPECT_EQ(rows[2].record, record_of(0x33, 5));
  // Only the order of the ids is checked, so their actual values may change.
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);
}

TEST(HistoryStore, AnEmptyFileBecomesAHistory) {
  ScratchDir dir;
  // SQLite takes a file of zero bytes for a database without tables, so this must not be refused
  // as foreign.
  const std::string path = dir.write("history.db", "");
  HistoryStore store = HistoryStore::open_for_append(path);
  const auto record = record_of(0x44);
  store.append(std::nullopt, "2025-01-01T00:00:00", 1, record.data(), record.size());
  EXPECT_EQ(store.read_all().size(), 1u);
}

struct ForeignFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* message;  // after "<file>: "
};

class HistoryStoreRefuses : public testing::TestWithParam<ForeignFile> {};

TEST_P(HistoryStoreRefuses, AFileThatIsNotThisHistoryAndLeavesItUntouched) {
  ScratchDir dir;
  const std::string path = dir.file("history.db");
  GetParam().make(path);
  // Read after make has finished, so any later difference comes from the opens below.
  const std::string before = read_file(path);

  // Both ways of opening meet the same file, append first, and the bytes are compared once after
  // both.
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "open_for_append" : "open_for_reading");
    try {
      if (append) {
        HistoryStore::open_for_append(path);
      } else {
        HistoryStore::open_for_reading(path);
      }
      // Records the failure without leaving the loop, so the other way of opening is still tried.
      ADD_FAILURE() << "opened a foreign file";
    } catch (const InputError& e) {
      // Searching backwards from position 0 can only match at the start: 0 means the message
      // begins with the file name and the expected reason, and whatever follows is left open.
      EXPECT_EQ(std::string(e.what()).rfind(path + ": " + GetParam().message, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(read_file(path), before);
  // Changing the journal mode or starting a write can leave one of these beside a database whose
  // own bytes are still the same.
  EXPECT_FALSE(file_exists(path + "-wal"));
  EXPECT_FALSE(file_exists(path + "-journal"));
}

// Each case gets one step further than the one before: no database, a database with another table,
// the right table name with a wrong version, then the right version with wrong columns.
const ForeignFile kForeignFiles[] = {
    {"text_file",
     [](const std::string& path) {
       ScratchDir::write_at(path, "round,Ua\n1,230.0\n2,229.5\n3,231.2\n4,230.4\n5,229.9\n");
     },
     "not a history database"},
    {"foreign_table",
     [](const std::string& path) {
       run_sql(path,
               "CREATE TABLE readings (t TEXT, v REAL); INSERT INTO readings VALUES ('a', 1)");
     },
     "not a bench-host history (foreign table \"readings\")"},
    {"other_schema_version",
     [](const std::string& path) {
       // user_version is a number SQLite keeps in the file for the application's use; it is 0
       // until set, so it has to be written here.
       run_sql(path,
               "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
               "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
               "PRAGMA user_version = 2");
     },
     "not a bench-host history (schema version 2, expected 1)"},
    {"history_table_with_other_columns",
     [](const std::string& path) {
       run_sql(path,
               "CREATE TABLE history (id INTEGER PRIMARY KEY, blob BLOB); PRAGMA user_version = 1");
     },
     "not a bench-host history (the history table has other columns)"},
};

// The case name becomes part of the test name, where GoogleTest allows only letters, digits and
// underscores, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryStoreRefuses, testing::ValuesIn(kForeignFiles),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HistoryStore, ReadingAHistoryThatDoesNotExistNamesTheFileAndCreatesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("missing.db");
  try {
    HistoryStore::open_for_reading(path);
    FAIL() << "opened a missing file";
  } catch (const InputError& e) {
    // The text after the last colon is not compared, so the reason for the failure may be worded
    // freely.
    EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot open the history: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
}  // namespace bench_host_test
