// Device history in an SQLite file: one row per stored record.
//
//   CREATE TABLE history (
//     id         INTEGER PRIMARY KEY AUTOINCREMENT,  -- storage order
//     round_time TEXT,             -- local time packed in the record, or NULL
//     host_time  TEXT NOT NULL,    -- host wall-clock local time of the store
//     data_id    INTEGER NOT NULL, -- the storing device's data identifier
//     record     BLOB NOT NULL     -- the record as the device stored it
//   );
//   PRAGMA user_version = 1;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench_host {

inline constexpr int kHistorySchemaVersion = 1;

struct HistoryRow {
  int64_t id = 0;
  std::optional<std::string> round_time;
  std::string host_time;
  uint32_t data_id = 0;
  std::vector<unsigned char> record;
};

class HistoryStore {
 public:
  // Opens the history at `path` for appending, creating the file and its table
  // when the file does not exist or is an empty database. Throws InputError
  // naming the file, and leaves it untouched, when it is not an SQLite database
  // or holds anything but this history (other tables, another schema version).
  static HistoryStore open_for_append(const std::string& path);

  // Opens an existing history at `path` read-only. Throws InputError naming the
  // file when it does not exist, is not a database or has a foreign schema.
  static HistoryStore open_for_reading(const std::string& path);

  HistoryStore(HistoryStore&& other) noexcept;
  HistoryStore& operator=(HistoryStore&&) = delete;
  HistoryStore(const HistoryStore&) = delete;
  ~HistoryStore();

  // Appends one row in a transaction of its own, so that a process killed later
  // keeps it. Throws RuntimeFailure naming the file when the write fails.
  void append(const std::optional<std::string>& round_time, const std::string& host_time,
              uint32_t data_id, const unsigned char* record, std::size_t length);

  // Every row, oldest first. Throws RuntimeFailure naming the file when the
  // read fails.
  std::vector<HistoryRow> read_all();

  const std::string& path() const { return path_; }

 private:
  HistoryStore(sqlite3* db, std::string path);
  void execute(const char* sql, bool input_error);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string path_;
};

}  // namespace bench_host
