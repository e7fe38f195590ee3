// Device history in an SQLite file: every stored record, and what each polling
// round came to, the alarm transitions and the link outages.
//
//   CREATE TABLE history (
//     id         INTEGER PRIMARY KEY AUTOINCREMENT,  -- storage order
//     round_time TEXT,             -- local time packed in the record, or NULL
//     host_time  TEXT NOT NULL,    -- host wall-clock local time of the store
//     data_id    INTEGER NOT NULL, -- the storing device's data identifier
//     record     BLOB NOT NULL,    -- the record as the device stored it
//     meter      TEXT NOT NULL     -- the site meter that stored it, '' for a lone meter
//   );
//   runs (each for one meter), rounds, alarms, outages, ledgers (what each
//   run did on the line), buses (the shared line of a site's run): see
//   history_store.cpp;
//   VIEW history_decoded: the record's fields as numbers.
//   PRAGMA user_version = 6;
//
// A file of version 1 (the history table alone), 2 (without meters), 3
// (without ledgers), 4 (without replies by kind) or 5 (without what a
// ledger's time-out is judged by) is brought to version 6 when it is opened
// for appending, its rows becoming a lone meter's; it is read as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench_host {

inline constexpr int kHistorySchemaVersion = 6;

struct HistoryRow {
  int64_t id = 0;
  std::optional<std::string> round_time;
  std::string host_time;
  uint32_t data_id = 0;
  std::vector<unsigned char> record;
  std::string meter;  // '' for a lone meter
};

// What one polling round came to.
struct RoundRow {
  int64_t run_id = 0;  // 0 in a file of version 1: its rounds belong to no run
  int round = 0;
  std::string time;  // local time the round ended, "YYYY-MM-DDTHH:MM:SS.mmm"
  bool completed = false;
  std::string kind;    // failed: the fault that ended it (timeout, crc, link_down, ...)
  std::string detail;  // failed: what was seen
  std::optional<int64_t> history_id;  // the record the round stored
  std::vector<unsigned char> record;  // its bytes, when read back
  std::string meter;                  // read back: its run's meter
};

// An alarm that was raised or cleared.
struct AlarmRow {
  int64_t run_id = 0;
  int round = 0;
  std::string time;
  std::string signal_id;
  std::string alarm_id;
  int level = 0;
  std::string caption;
  std::string detail;
  bool active = false;
  std::string meter;  // read back: its run's meter
};

// A time the link to the meter was down.
struct OutageRow {
  int64_t run_id = 0;
  std::string began;
  std::string ended;
  std::string reason;
  int rounds_missed = 0;
  std::string meter;  // read back: its run's meter
};

// A period a meter of a site spent offline (skipped, probed on a back-off),
// stored as an outage of its run; the line itself stayed up.
inline bool is_offline_period(const OutageRow& outage) {
  return outage.reason.rfind("offline:", 0) == 0;
}

// The line a site's meters shared during one run of the site.
struct BusRow {
  int64_t id = 0;
  std::string ended;  // local time the run ended
  std::string port;
  double utilisation = 0;  // share of the wall time frames took on the wire (0..1)
};

// What one meter's run did on the line, as its ledger stood when the run ended.
struct LedgerRow {
  int64_t run_id = 0;
  std::optional<int64_t> bus_id;  // the shared line, when the meter had one
  std::string ended;
  long requests = 0;
  long replies = 0;  // answers: replies with data and refusals alike
  // The replies by kind ("data", "exception", "bad_length"), in kind order.
  std::vector<std::pair<std::string, long>> replies_by_kind;
  std::vector<std::pair<std::string, long>> faults;  // kind -> count, in kind order
  // Response times; nothing when no reply came.
  std::optional<double> response_p50_ms, response_p95_ms, response_max_ms;
  int times_offline = 0;
  double offline_s = 0;
  int rounds_skipped = 0;
  long probes = 0;
  long probes_answered = 0;
  // What the time-out is judged by: a read request's time on the wire at the
  // run's line speed, and the configured response time-out. Nothing in
  // ledgers stored before they were kept.
  std::optional<double> request_wire_ms;
  std::optional<long> response_timeout_ms;
  std::string meter;                      // read back: its run's meter
  std::optional<double> bus_utilisation;  // read back: its bus's
};

struct RunRow {
  int64_t id = 0;
  std::string started;
  std::string port;
  std::string limits;  // JSON: signal name -> the configured limits on it
  std::string meter;   // '' for a lone meter
};

// Inclusive bounds on a time, each a prefix of "YYYY-MM-DDTHH:MM:SS.mmm" (an
// upper bound "2025-03-04" takes in the whole day). Empty: no bound.
struct TimeRange {
  std::string from;
  std::string to;
};

class HistoryStore {
 public:
  // Opens the history at `path` for appending, creating the file and its tables
  // when the file does not exist or is an empty database, and bringing a
  // history of version 1 to this version (see migrated()). Throws InputError
  // naming the file, and leaves it untouched, when it is not an SQLite database
  // or holds anything but this history (other tables, another schema version).
  static HistoryStore open_for_append(const std::string& path);

  // Opens an existing history at `path` read-only, of this version or of
  // version 1. Throws InputError naming the file when it does not exist, is not
  // a database or has a foreign schema.
  static HistoryStore open_for_reading(const std::string& path);

  HistoryStore(HistoryStore&& other) noexcept;
  HistoryStore& operator=(HistoryStore&&) = delete;
  HistoryStore(const HistoryStore&) = delete;
  ~HistoryStore();

  // The schema version the file had when it was opened.
  int found_version() const { return found_version_; }
  // True when opening brought the file from an older version to this one.
  bool migrated() const { return found_version_ != version_; }

  // Starts a run of `meter` ('' for a lone meter): rounds, alarms, outages and
  // records stored from now on belong to it. `limits` is a JSON object. Throws
  // RuntimeFailure naming the file. Meters of one site each have a store of
  // their own on the same file.
  void begin_run(const std::string& started, const std::string& port, const std::string& limits,
                 const std::string& meter = "");
  bool recording_run() const { return run_id_.has_value(); }

  // Appends one record in a transaction of its own, so that a process killed
  // later keeps it, and returns its row id. Throws RuntimeFailure naming the
  // file when the write fails.
  int64_t append(const std::optional<std::string>& round_time, const std::string& host_time,
                 uint32_t data_id, const unsigned char* record, std::size_t length);

  // Each writes one row in a transaction of its own. Throw RuntimeFailure.
  void record_round(const RoundRow& round);
  void record_alarm(const AlarmRow& alarm);
  void record_outage(const OutageRow& outage);
  // The ledger of the run in progress; its run_id is the run's.
  void record_ledger(const LedgerRow& ledger);
  // A site's shared line; belongs to no run of its own. Returns its id, for
  // the ledgers of the site's meters.
  int64_t record_bus(const BusRow& bus);

  // Every record, oldest first. Throws RuntimeFailure naming the file when the
  // read fails.
  std::vector<HistoryRow> read_all();

  // Rows whose time lies in `range`, of `meter` when given ('' for a lone
  // meter's), oldest first. In a file of version 1 every stored record is a
  // completed round at its host time, and there are no alarms, outages or
  // runs. Throw RuntimeFailure naming the file.
  std::vector<RoundRow> read_rounds(const TimeRange& range,
                                    const std::optional<std::string>& meter = std::nullopt);
  std::vector<AlarmRow> read_alarms(const TimeRange& range,
                                    const std::optional<std::string>& meter = std::nullopt);
  std::vector<OutageRow> read_outages(const TimeRange& range,
                                      const std::optional<std::string>& meter = std::nullopt);
  // Ledgers and buses of runs that ended in `range`; none before version 4.
  std::vector<LedgerRow> read_ledgers(const TimeRange& range,
                                      const std::optional<std::string>& meter = std::nullopt);
  std::vector<BusRow> read_buses(const TimeRange& range);
  std::vector<RunRow> read_runs();
  // The names of the site meters with runs in the file, in name order; empty
  // when only a lone meter was polled.
  std::vector<std::string> meters();

  const std::string& path() const { return path_; }

 private:
  HistoryStore(sqlite3* db, std::string path, int version);
  void execute(const char* sql, bool input_error);
  sqlite3_stmt* prepare(const char* sql);
  void step_insert(sqlite3_stmt* statement);
  // The meter of a run aliased "ru", as an SQL expression for this file's version.
  std::string meter_column() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string path_;
  int version_ = kHistorySchemaVersion;
  int found_version_ = kHistorySchemaVersion;
  std::optional<int64_t> run_id_;
  std::string meter_;  // of the run in progress
};

// The range between the bounds given on the command line (either may be
// empty), each "YYYY-MM-DD" optionally followed by "THH", ":MM", ":SS" and
// ".mmm" (a space may stand for the T). Throws InputError naming the option
// and the value for anything else, or when `from` lies after `to`.
TimeRange parse_time_range(const std::string& from, const std::string& to);

// The SQL of the history_decoded view, for the documentation and the tests.
const std::string& decoded_view_sql();

}  // namespace bench_host
