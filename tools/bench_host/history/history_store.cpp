/*
 * Keeps measured records, runs, rounds, alarms, outages and line statistics in one SQLite file and
 * reads them back, most of them filtered by time and meter. Opening compares the file's tables and
 * columns with the schema version it claims; opening for append then upgrades it in one
 * transaction, while opening for reading leaves it alone and the queries make up for what an older
 * version lacks. begin_run sets the run id and meter that later rows carry, and append gives the
 * id by which a round refers to its record. Times are compared as text, which needs their one
 * fixed layout.
 */
#include "history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "driver/pmx4410tq_data.h"
#include "input_file.h"
#include "quoted_text.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

// The version 1 schema. A fresh file starts from this statement too and then takes the same later
// steps as an upgraded one, so both end with the same column order, which inspect compares.
// round_time may be NULL because append can be given none.
constexpr const char* kCreateHistory =
    "CREATE TABLE history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " round_time TEXT,"
    " host_time TEXT NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " record BLOB NOT NULL)";

// Added by version 2. Times are local, "YYYY-MM-DDTHH:MM:SS.mmm", so that
// their text order is their time order.
constexpr const char* kCreateVersion2Tables =
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " limits TEXT NOT NULL);"
    "CREATE TABLE rounds ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " round INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('completed', 'failed')),"
    " kind TEXT,"
    " detail TEXT,"
    " history_id INTEGER REFERENCES history(id));"
    "CREATE INDEX rounds_by_time ON rounds(time);"
    "CREATE TABLE alarms ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " round INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " signal_id TEXT NOT NULL,"
    " alarm_id TEXT NOT NULL,"
    " level INTEGER NOT NULL,"
    " caption TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " active INTEGER NOT NULL);"
    "CREATE TABLE outages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " began TEXT NOT NULL,"
    " ended TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " rounds_missed INTEGER NOT NULL);";

// Added by version 3: several meters of a site share one file. A run polls one
// meter; its rounds, alarms and outages are that meter's. '' is a lone meter.
constexpr const char* kAddVersion3Columns =
    "ALTER TABLE runs ADD COLUMN meter TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE history ADD COLUMN meter TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX runs_by_meter ON runs(meter);";

// Added by version 4: what each run did on the line when it ended, and the
// line a site's meters shared. Faults are a JSON object, kind -> count;
// response times are NULL when nothing was answered.
constexpr const char* kCreateVersion4Tables =
    "CREATE TABLE buses ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ended TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " utilisation REAL NOT NULL);"
    "CREATE TABLE ledgers ("
    " run_id INTEGER PRIMARY KEY REFERENCES runs(id),"
    " bus_id INTEGER REFERENCES buses(id),"
    " ended TEXT NOT NULL,"
    " requests INTEGER NOT NULL,"
    " replies INTEGER NOT NULL,"
    " faults TEXT NOT NULL,"
    " response_p50_ms REAL,"
    " response_p95_ms REAL,"
    " response_max_ms REAL,"
    " times_offline INTEGER NOT NULL,"
    " offline_s REAL NOT NULL,"
    " rounds_skipped INTEGER NOT NULL,"
    " probes INTEGER NOT NULL,"
    " probes_answered INTEGER NOT NULL);";

// Added by version 5: the replies of each ledger by kind (JSON, kind -> count:
// "data", "exception", "bad_length"); a refusal is an answer too.
constexpr const char* kAddVersion5Columns =
    "ALTER TABLE ledgers ADD COLUMN replies_by_kind TEXT NOT NULL DEFAULT '{}';";

// Added by version 6: what a time-out is judged by, the time a read request
// takes on the wire at the run's line speed and the meter's configured
// response time-out; NULL in ledgers stored before.
constexpr const char* kAddVersion6Columns =
    "ALTER TABLE ledgers ADD COLUMN request_wire_ms REAL;"
    "ALTER TABLE ledgers ADD COLUMN response_timeout_ms INTEGER;";

// One table as a certain schema version has it. The columns stand in creation order, since inspect
// compares them by position with what SQLite reports.
struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// These lists describe files that already exist on disk. A schema change adds a new list and
// leaves the older ones alone; editing one would make inspect refuse sound files of that version.
const TableColumns kVersion1Tables[] = {
    {"history", {"id", "round_time", "host_time", "data_id", "record"}},
};

// The order of the tables has no effect, as each is looked up by name; the order of the columns
// within a table does.
const TableColumns kVersion2Tables[] = {
    {"alarms",
     {"id", "run_id", "round", "time", "signal_id", "alarm_id", "level", "caption", "detail",
      "active"}},
    {"history", {"id", "round_time", "host_time", "data_id", "record"}},
    {"outages", {"id", "run_id", "began", "ended", "reason", "rounds_missed"}},
    {"rounds", {"id", "run_id", "round", "time", "outcome", "kind", "detail", "history_id"}},
    {"runs", {"id", "started", "port", "limits"}},
};

// ALTER TABLE ADD COLUMN appends, so meter stands last in history and in runs, in upgraded and
// fresh files alike.
const TableColumns kVersion3Tables[] = {
    {"alarms",
     {"id", "run_id", "round", "time", "signal_id", "alarm_id", "level", "caption", "detail",
      "active"}},
    {"history", {"id", "round_time", "host_time", "data_id", "record", "meter"}},
    {"outages", {"id", "run_id", "began", "ended", "reason", "rounds_missed"}},
    {"rounds", {"id", "run_id", "round", "time", "outcome", "kind", "detail", "history_id"}},
    {"runs", {"id", "started", "port", "limits", "meter"}},
};

// buses and ledgers are new here; the other five tables are as in version 3.
const TableColumns kVersion4Tables[] = {
    {"alarms",
     {"id", "run_id", "round", "time", "signal_id", "alarm_id", "level", "caption", "detail",
      "active"}},
    {"buses", {"id", "ended", "port", "utilisation"}},
    {"history", {"id", "round_time", "host_time", "data_id", "record", "meter"}},
    {"ledgers",
     {"run_id", "bus_id", "ended", "requests", "replies", "faults", "response_p50_ms",
      "response_p95_ms", "response_max_ms", "times_offline", "offline_s", "rounds_skipped",
      "probes", "probes_answered"}},
    {"outages", {"id", "run_id", "began", "ended", "reason", "rounds_missed"}},
    {"rounds", {"id", "run_id", "round", "time", "outcome", "kind", "detail", "history_id"}},
    {"runs", {"id", "started", "port", "limits", "meter"}},
};

// Only ledgers differs from version 4, with replies_by_kind at its end.
const TableColumns kVersion5Tables[] = {
    {"alarms",
     {"id", "run_id", "round", "time", "signal_id", "alarm_id", "level", "caption", "detail",
      "active"}},
    {"buses", {"id", "ended", "port", "utilisation"}},
    {"history", {"id", "round_time", "host_time", "data_id", "record", "meter"}},
    {"ledgers",
     {"run_id", "bus_id", "ended", "requests", "replies", "faults", "response_p50_ms",
      "response_p95_ms", "response_max_ms", "times_offline", "offline_s", "rounds_skipped",
      "probes", "probes_answered", "replies_by_kind"}},
    {"outages", {"id", "run_id", "began", "ended", "reason", "rounds_missed"}},
    {"rounds", {"id", "run_id", "round", "time", "outcome", "kind", "detail", "history_id"}},
    {"runs", {"id", "started", "port", "limits", "meter"}},
};

// The table names are those of version 5, so the name lookup in inspect works for both; only
// ledgers has grown, by its last two columns.
const TableColumns kVersion6Tables[] = {
    {"alarms",
     {"id", "run_id", "round", "time", "signal_id", "alarm_id", "level", "caption", "detail",
      "active"}},
    {"buses", {"id", "ended", "port", "utilisation"}},
    {"history", {"id", "round_time", "host_time", "data_id", "record", "meter"}},
    {"ledgers",
     {"run_id", "bus_id", "ended", "requests", "replies", "faults", "response_p50_ms",
      "response_p95_ms", "response_max_ms", "times_offline", "offline_s", "rounds_skipped",
      "probes", "probes_answered", "replies_by_kind", "request_wire_ms", "response_timeout_ms"}},
    {"outages", {"id", "run_id", "began", "ended", "reason", "rounds_missed"}},
    {"rounds", {"id", "run_id", "round", "time", "outcome", "kind", "detail", "history_id"}},
    {"runs", {"id", "started", "port", "limits", "meter"}},
};

// The byte at `offset` of the record, as an SQL integer expression. SQLite has
// no function that reads a byte of a blob, but its hexadecimal text is there.
std::string byte_sql(int offset) {
  // hex() gives two characters for a byte and substr counts from 1, so byte 3 is characters 7 and
  // 8. instr counts from 1 as well, hence the - 1: for the byte 2F, '2' is found at 3 and gives 2
  // * 16 = 32, 'F' is found at 16 and gives 15, together 47.
  const std::string digit = "instr('0123456789ABCDEF', substr(hex(record), ";
  return "((" + digit + std::to_string(2 * offset + 1) + ", 1)) - 1) * 16 + " + digit +
         std::to_string(2 * offset + 2) + ", 1)) - 1)";
}

// A little-endian unsigned field of `bytes` bytes at `offset`.
std::string unsigned_sql(int offset, int bytes) {
  // The bytes after the first weigh 256, 65536 and 16777216: 10 27 00 00 gives 16 + 39 * 256 =
  // 10000. SQLite computes in 64 bits, so a four-byte field with its top bit set stays positive.
  std::string sql = "(" + byte_sql(offset);
  for (int i = 1; i < bytes; ++i)
    sql += " + " + byte_sql(offset + i) + " * " + std::to_string(1LL << (8 * i));
  return sql + ")";
}

// Where a field of the stored record starts, from the record type itself.
#define PMX_RECORD_OFFSET(field) static_cast<int>(offsetof(PMX4410TQ_Data_t, field))

// Builds the text of the history_decoded view: the plain columns of history, then a column for
// each value taken out of the record. The offsets follow the struct as it is compiled now, but a
// view already stored in a file keeps the offsets it was created with, so a change to the struct
// also calls for a new view there. The view selects meter, so it fits files from version 3 on.
std::string build_decoded_view_sql() {
  std::string columns;
  auto add = [&columns](const std::string& expression, const std::string& name) {
    // The length test protects the offsets: a record of any other size gives NULL in the decoded
    // columns, not numbers read from the wrong bytes.
    columns += ",\n  CASE WHEN length(record) = " + std::to_string(sizeof(PMX4410TQ_Data_t)) +
               " THEN " + expression + " END AS " + name;
  };
  // Named apart from data_id, which the view also selects from the history row itself.
  add(unsigned_sql(PMX_RECORD_OFFSET(data_id), 4), "record_data_id");
  // Four 16-bit values, two bytes apart: i = 3 reads 6 bytes after the start of r7_10 and becomes
  // column r10.
  for (int i = 0; i < 4; ++i)
    add(unsigned_sql(PMX_RECORD_OFFSET(r7_10) + 2 * i, 2), "r" + std::to_string(7 + i));
  const char* phases[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};
  const int phase_offsets[] = {PMX_RECORD_OFFSET(Ua), PMX_RECORD_OFFSET(Ub), PMX_RECORD_OFFSET(Uc),
                               PMX_RECORD_OFFSET(Ia), PMX_RECORD_OFFSET(Ib), PMX_RECORD_OFFSET(Ic)};
  // The divisor is written with a decimal point to get real division in SQL: 2301000 gives 230.1,
  // where dividing by the integer 10000 would give 230.
  for (int i = 0; i < 6; ++i) add(unsigned_sql(phase_offsets[i], 4) + " / 10000.0", phases[i]);
  // r378_379 .. r400_401: twelve register pairs, one after the other.
  static_assert(offsetof(PMX4410TQ_Data_t, r400_401) == offsetof(PMX4410TQ_Data_t, r378_379) + 44);
  // For i = 11, first is 400 and the column r400_401 is read 4 * 11 = 44 bytes after r378_379, the
  // distance the static_assert holds the struct to.
  for (int i = 0; i < 12; ++i) {
    const int first = 378 + 2 * i;
    add(unsigned_sql(PMX_RECORD_OFFSET(r378_379) + 4 * i, 4),
        "r" + std::to_string(first) + "_" + std::to_string(first + 1));
  }
  for (int i = 0; i < 8; ++i)
    add(unsigned_sql(PMX_RECORD_OFFSET(r402_409) + 2 * i, 2), "r" + std::to_string(402 + i));
  // Each of these pairs is read at its own offset, so nothing is assumed about how far apart they
  // lie in the struct.
  const int blocks[] = {4096, 4144, 4192};
  const int block_offsets[] = {PMX_RECORD_OFFSET(r4096_4097), PMX_RECORD_OFFSET(r4144_4145),
                               PMX_RECORD_OFFSET(r4192_4193)};
  for (int i = 0; i < 3; ++i)
    add(unsigned_sql(block_offsets[i], 4),
        "r" + std::to_string(blocks[i]) + "_" + std::to_string(blocks[i] + 1));
  return "CREATE VIEW history_decoded AS\nSELECT id, round_time, host_time, data_id, meter" +
         columns + "\nFROM history";
}

#undef PMX_RECORD_OFFSET

// Closes a connection that has not become a store yet.
struct ConnectionGuard {
  // Owned by the guard until release, which leaves null here so that the destructor then closes
  // nothing. If inspect throws before that, the guard closes the connection.
  sqlite3* db;
  ~ConnectionGuard() {
    if (db != nullptr) sqlite3_close(db);
  }
  sqlite3* release() { return std::exchange(db, nullptr); }
};

// A null handle means that SQLite could not even allocate the connection, so there is nothing to
// ask for a message.
std::string describe(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// Both outcomes are input errors and differ in wording alone. The comparison needs primary result
// codes, which open_connection ensures by turning extended ones off. A file that is not a database
// is usually noticed here, at the first read, because SQLite does not read the file's pages on
// opening.
[[noreturn]] void throw_read_error(const std::string& path, int code, const std::string& message) {
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
    throw InputError(path + ": not a history database: " + message);
  throw InputError(path + ": cannot read the history: " + message);
}

// Runs `sql`, which returns at most one integer, and gives it.
std::optional<int64_t> single_integer(sqlite3* db, const std::string& path, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    throw_read_error(path, sqlite3_errcode(db), describe(db));
  // Stays empty when the statement gives no row, which inspect takes as version 0.
  std::optional<int64_t> result;
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) result = sqlite3_column_int64(statement, 0);
  // Finalized before a possible throw: sqlite3_close refuses a connection that still has an open
  // statement.
  sqlite3_finalize(statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) throw_read_error(path, step, sqlite3_errstr(step));
  return result;
}

// The text of the first column of every row `sql` gives.
std::vector<std::string> text_column(sqlite3* db, const std::string& path, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw_read_error(path, sqlite3_errcode(db), describe(db));
  std::vector<std::string> names;
  int step = 0;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // NULL becomes an empty string, since a std::string cannot be built from a null pointer.
    const unsigned char* text = sqlite3_column_text(statement, 0);
    names.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(statement);
  // The loop stops at any code other than a row; only SQLITE_DONE means that the rows were read to
  // the end.
  if (step != SQLITE_DONE) throw_read_error(path, step, sqlite3_errstr(step));
  return names;
}

// `empty` is a database with version 0 and no tables, such as one SQLite has just created;
// `history` is one whose tables and columns passed the checks of inspect.
enum class Contents { empty, history };

// What the database holds and its schema version. Only reads, so a foreign
// file stays as it was.
Contents inspect(sqlite3* db, const std::string& path, int& version) {
  // A database that never set user_version reports 0. The number also goes out to the caller,
  // which picks the upgrade steps by it.
  version = static_cast<int>(single_integer(db, path, "PRAGMA user_version").value_or(0));
  // SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings, are left out, or
  // the count compared below would not fit. Views and indexes are not listed, so history_decoded
  // plays no part in the check.
  const std::vector<std::string> tables = text_column(
      db, path,
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  // Both conditions are needed. A file with tables but version 0 goes on and is refused below, and
  // so is one with a version but no tables, for want of a history table.
  if (version == 0 && tables.empty()) return Contents::empty;

  // The last two versions share their table names and the earlier ones use a subset, so one list
  // knows the names of them all. Which of them a given version must have is checked later, by
  // check_tables.
  std::map<std::string, const TableColumns*> known;
  for (const auto& table : kVersion5Tables) known[table.table] = &table;
  bool has_history = false;
  for (const std::string& name : tables) {
    if (known.count(name) == 0)
      throw InputError(path + ": not a bench-host history (foreign table " +
                       tool_input::quoted(name) + ")");
    has_history = has_history || name == "history";
  }
  if (!has_history) throw InputError(path + ": not a bench-host history (no history table)");
  if (version < 1 || version > kHistorySchemaVersion)
    throw InputError(path + ": not a bench-host history (schema version " +
                     std::to_string(version) + ", expected 1 to " +
                     std::to_string(kHistorySchemaVersion) + ")");

  // A generic lambda that takes the array by reference, so that std::size sees its true length,
  // which is 1, 5 or 7 tables depending on the version.
  auto check_tables = [&](const auto& expected) {
    if (tables.size() != std::size(expected))
      throw InputError(path +
                       ": not a bench-host history (its tables are not those of schema "
                       "version " +
                       std::to_string(version) + ")");
    for (const TableColumns& table : expected) {
      const std::vector<std::string> columns = text_column(
          db, path,
          std::string("SELECT name FROM pragma_table_info('") + table.table + "') ORDER BY cid");
      // The sizes are compared first, so the loop cannot index past the shorter list.
      bool same = columns.size() == table.columns.size();
      for (std::size_t i = 0; same && i < columns.size(); ++i)
        same = columns[i] == table.columns[i];
      if (!same)
        throw InputError(path + ": not a bench-host history (the " + table.table +
                         " table has other columns)");
    }
  };
  // The last branch stands for version 6, as the range check above has refused anything past
  // kHistorySchemaVersion. A further version needs a list and a branch of its own, or it would be
  // held against the version 6 list.
  if (version == 1)
    check_tables(kVersion1Tables);
  else if (version == 2)
    check_tables(kVersion2Tables);
  else if (version == 3)
    check_tables(kVersion3Tables);
  else if (version == 4)
    check_tables(kVersion4Tables);
  else if (version == 5)
    check_tables(kVersion5Tables);
  else
    check_tables(kVersion6Tables);
  return Contents::history;
}

// Opens a connection with the settings that both kinds of store share; the caller owns the result.
// Both callers pass the no-mutex flag, so a connection must not be used by two threads at once.
sqlite3* open_connection(const std::string& path, int flags) {
  // SQLite would wait for a writer on a FIFO and read a device as pages.
  tool_input::refuse_unless_regular(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message lives in the connection, so it is copied before the close. A failed open usually
    // still leaves a handle that has to be closed.
    const std::string message = describe(db);
    if (db != nullptr) sqlite3_close(db);
    throw InputError(path + ": cannot open the history: " + message);
  }
  sqlite3_extended_result_codes(db, 0);
  // A writer in another process (a run still going) is waited for, not failed.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Reads NULL as an empty string, the counterpart of bind_text, which stores an empty text as NULL.
std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

namespace {

// Checks one bound and gives it in the layout of the stored times, ending at the field where the
// user stopped. It is not padded: 2024-05-01T10 stays as it is, and the SQL filter reads it as the
// start of that hour for a lower bound and as the whole hour for an upper one. An empty text means
// no bound.
std::string time_bound(const char* option, const std::string& text) {
  if (text.empty()) return text;
  // Digits where the pattern has 9, the pattern's own character elsewhere.
  static constexpr char kPattern[] = "9999-99-99T99:99:99.999";
  std::string bound = text;
  // Stored times have a T here, and a text comparison needs the same character, so 2024-05-01
  // 10:30 is turned into 2024-05-01T10:30.
  if (bound.size() > 10 && bound[10] == ' ') bound[10] = 'T';
  // The length is tested before the content, which keeps the loop within the 23 characters of the
  // pattern.
  bool good = bound.size() <= sizeof kPattern - 1;
  for (std::size_t i = 0; good && i < bound.size(); ++i)
    good = kPattern[i] == '9' ? bound[i] >= '0' && bound[i] <= '9' : bound[i] == kPattern[i];
  // Whole fields only: a date, then hour, minute, second, then 1 to 3 decimals.
  const std::size_t n = bound.size();
  // 10 characters are a date, 13 add the hour, 16 the minute, 19 the second, and 21 to 23 the
  // decimals. 2024-05-01T1 with its 12 characters is refused, and so is a time of 20 that ends in
  // a bare dot.
  good = good && (n == 10 || n == 13 || n == 16 || n == 19 || (n >= 21 && n <= 23));
  auto field = [&bound](std::size_t at) { return std::stoi(bound.substr(at, 2)); };
  // std::stoi and substr would throw on text that is not digits or is too short. The && chain
  // reaches them only after the pattern and the length have passed, and the tests on n skip the
  // fields the text does not have.
  good = good && field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 &&
         (n < 13 || field(11) <= 23) && (n < 16 || field(14) <= 59) && (n < 19 || field(17) <= 59);
  if (!good)
    throw InputError(std::string(option) + ": " + tool_input::quoted(text) +
                     " is not a time: use YYYY-MM-DD, optionally followed by THH, :MM, :SS "
                     "and .mmm");
  return bound;
}

}  // namespace

TimeRange parse_time_range(const std::string& from, const std::string& to) {
  TimeRange range{time_bound("--from", from), time_bound("--to", to)};
  // `from` is compared only as far as `to` reaches, as the SQL filter does with stored times. From
  // 2024-05-01T10 to 2024-05-01 is accepted, because that upper bound covers the whole day;
  // compared in full, the longer text would sort after the shorter one and be refused.
  if (!range.from.empty() && !range.to.empty() &&
      range.from.compare(0, range.to.size(), range.to) > 0)
    throw InputError("--from " + from + " lies after --to " + to);
  return range;
}

// Built on first use and kept until the program ends, so references and the c_str() used by
// open_for_append stay valid.
const std::string& decoded_view_sql() {
  static const std::string sql = build_decoded_view_sql();
  return sql;
}

// Takes over the connection. found_version_ starts out equal to version_; open_for_append then
// sets it to what the file had before the upgrade.
HistoryStore::HistoryStore(sqlite3* db, std::string path, int version)
    : db_(db), path_(std::move(path)), version_(version), found_version_(version) {}

// The source keeps null handles, so its destructor neither finalizes the insert nor closes the
// connection a second time. The run id and the meter move along, so recording can go on in the new
// object.
HistoryStore::HistoryStore(HistoryStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      insert_(std::exchange(other.insert_, nullptr)),
      path_(std::move(other.path_)),
      version_(other.version_),
      found_version_(other.found_version_),
      run_id_(other.run_id_),
      meter_(std::move(other.meter_)) {}

// The insert has to go first: sqlite3_close refuses a connection with an open statement and would
// leave it open.
HistoryStore::~HistoryStore() {
  if (insert_ != nullptr) sqlite3_finalize(insert_);
  if (db_ != nullptr) sqlite3_close(db_);
}

// Runs SQL whose rows, if it gives any, are ignored. `input_error` picks the exception: InputError
// while a file is being opened, RuntimeFailure once a run is writing. The message is allocated by
// sqlite3_exec, so it is copied and then freed before the throw.
void HistoryStore::execute(const char* sql, bool input_error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : describe(db_);
    sqlite3_free(message);
    if (input_error) throw InputError(path_ + ": cannot prepare the history: " + text);
    throw RuntimeFailure(path_ + ": cannot write the history: " + text);
  }
}

// Opens or creates the file and leaves it at the current schema, ready for append. The order
// matters: inspect comes before any write, the journal mode before BEGIN, and the schema steps
// before the insert is prepared. An empty database file is treated like one that did not exist.
HistoryStore HistoryStore::open_for_append(const std::string& path) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode))
    throw InputError(path + ": cannot open the history: it is a directory");

  // An existing file is opened without the create flag and checked before
  // anything is written, so a foreign file is never changed.
  ConnectionGuard guard{open_connection(
      path, SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX)};
  int version = 0;
  const Contents contents = inspect(guard.db, path, version);
  // From here on the store owns the connection, so an error during the upgrade closes it through
  // the store's destructor.
  HistoryStore store(guard.release(), path, kHistorySchemaVersion);
  // A fresh file counts as found at the current version, so the two version fields differ only
  // after an upgrade.
  store.found_version_ = contents == Contents::empty ? kHistorySchemaVersion : version;

  // WAL: each committed round is in the file even if the process is killed,
  // and a reader (replay, sqlite3) never blocks the run.
  store.execute("PRAGMA journal_mode = WAL", true);
  store.execute("PRAGMA synchronous = NORMAL", true);
  if (contents == Contents::empty || version < kHistorySchemaVersion) {
    // One transaction: the file is either the old history or the new one.
    store.execute("BEGIN IMMEDIATE", true);
    // BEGIN stays outside the try: when it fails there is no transaction to roll back.
    try {
      if (contents == Contents::empty) store.execute(kCreateHistory, true);
      const bool fresh = contents == Contents::empty;
      // Each step takes the file one version further. A fresh file goes through them all, a
      // version 2 file starts with the meter columns, and a version 4 file needs only the two that
      // extend ledgers.
      if (fresh || version == 1) store.execute(kCreateVersion2Tables, true);
      if (fresh || version < 3) {
        // CREATE VIEW fails when the name is taken, so a view from before goes first; the new one
        // also shows the meter.
        store.execute("DROP VIEW IF EXISTS history_decoded", true);
        store.execute(kAddVersion3Columns, true);
        store.execute(decoded_view_sql().c_str(), true);
      }
      if (fresh || version < 4) store.execute(kCreateVersion4Tables, true);
      if (fresh || version < 5) store.execute(kAddVersion5Columns, true);
      // This step has no condition because only fresh files and files below the current version
      // enter the block. Once there is a version 7, it needs a test for version < 6 like the ones
      // above, since adding a column twice is an error.
      store.execute(kAddVersion6Columns, true);
      // Set within the transaction, so the number and the tables change together; inspect refuses
      // a file in which they disagree. It has to move in step with kHistorySchemaVersion.
      store.execute("PRAGMA user_version = 6", true);
      store.execute("COMMIT", true);
    } catch (...) {
      // Called directly because execute would throw and hide the first error. The result is
      // ignored for the same reason.
      sqlite3_exec(store.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // Prepared once for the life of the store and reset by append for each record. It names the
  // meter column, which an older file has only after the upgrade.
  if (sqlite3_prepare_v2(store.db_,
                         "INSERT INTO history (round_time, host_time, data_id, record, meter) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         -1, &store.insert_, nullptr) != SQLITE_OK)
    throw InputError(path + ": cannot prepare the history: " + describe(store.db_));
  return store;
}

// Opens an existing file read-only and does not upgrade it, so version_ is the version the file
// really has and the read methods choose their SQL by it. No insert is prepared here, so append is
// for stores from open_for_append.
HistoryStore HistoryStore::open_for_reading(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw InputError(path + ": cannot open the history: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode))
    throw InputError(path + ": cannot open the history: it is a directory");
  ConnectionGuard guard{open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)};
  int version = 0;
  if (inspect(guard.db, path, version) == Contents::empty)
    throw InputError(path + ": not a bench-host history (the database is empty)");
  HistoryStore store(guard.release(), path, version);
  return store;
}

// The caller owns the statement and hands it to step_insert or read_rows, which finalize it.
sqlite3_stmt* HistoryStore::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
    throw RuntimeFailure(path_ + ": cannot use the history: " + describe(db_));
  return statement;
}

// Runs a prepared insert whose parameters are bound, in a transaction of its
// own, and finalizes it.
void HistoryStore::step_insert(sqlite3_stmt* statement) {
  // An insert returns no rows, so SQLITE_DONE is its only success. The message is copied before
  // finalize, while the step is still the latest call on the connection.
  const int rc = sqlite3_step(statement);
  const std::string message = describe(db_);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw RuntimeFailure(path_ + ": cannot write the history: " + message);
}

namespace {

// Binds text, or NULL for an empty text.
int bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  // As a time bound, NULL leaves that side open, which the filter tests with IS NULL. As the kind
  // or detail of a round it means that there is none.
  if (text.empty()) return sqlite3_bind_null(statement, index);
  return sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

// The time filter every read uses: parameters ?1 (from) and ?2 (to).
constexpr const char kTimeFilter[] =
    "(?1 IS NULL OR %1 >= ?1) AND (?2 IS NULL OR substr(%1, 1, length(?2)) <= ?2)";

// Puts the column in place of each %1. The upper bound is compared with only as many characters of
// the time as it has itself: 2024-05-01 keeps 2024-05-01T23:59:59.999, which as a whole would sort
// after it. The lower bound needs no such cut, since 2024-05-01T00:00:00.000 already sorts after
// its own first ten characters.
std::string time_filter(const std::string& column) {
  std::string sql = kTimeFilter;
  // The search starts again from the front after each replacement, so a column text that itself
  // contained %1 would keep the loop going forever.
  for (std::size_t at = sql.find("%1"); at != std::string::npos; at = sql.find("%1"))
    sql.replace(at, 2, column);
  return sql;
}

}  // namespace

// Has to come before the record methods for rounds, alarms, outages and ledgers, which throw
// without a run id. Calling it again starts another run, to which later rows then belong.
void HistoryStore::begin_run(const std::string& started, const std::string& port,
                             const std::string& limits, const std::string& meter) {
  sqlite3_stmt* statement =
      prepare("INSERT INTO runs (started, port, limits, meter) VALUES (?1, ?2, ?3, ?4)");
  sqlite3_bind_text(statement, 1, started.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, port.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 3, limits.c_str(), -1, SQLITE_TRANSIENT);
  // Bound as text even when empty: the column is NOT NULL and '' stands for a lone meter, so
  // bind_text with its NULL would not do here.
  sqlite3_bind_text(statement, 4, meter.c_str(), -1, SQLITE_TRANSIENT);
  step_insert(statement);
  // SQLite reports the id of the connection's latest insert, so this has to follow the insert
  // directly. Both fields are set only after it succeeded; a failed call leaves the earlier run in
  // force.
  run_id_ = sqlite3_last_insert_rowid(db_);
  meter_ = meter;
}

// Stores one raw record under the meter of the current run and gives its id, which the caller can
// put in RoundRow::history_id. It does not ask for a run itself. The insert has its own
// transaction, and any failure before the commit rolls it back, so no partial row remains.
int64_t HistoryStore::append(const std::optional<std::string>& round_time,
                             const std::string& host_time, uint32_t data_id,
                             const unsigned char* record, std::size_t length) {
  execute("BEGIN IMMEDIATE", false);
  // SQLite refuses to bind to a statement that was stepped and not reset, and a reset keeps the
  // old values, so both calls are made.
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  // rc carries the first failure to the end: each later call runs only after SQLITE_OK, and only a
  // finished step leaves SQLITE_DONE.
  int rc = round_time ? sqlite3_bind_text(insert_, 1, round_time->c_str(), -1, SQLITE_TRANSIENT)
                      : sqlite3_bind_null(insert_, 1);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert_, 2, host_time.c_str(), -1, SQLITE_TRANSIENT);
  // Widened to 64 bits, so an id of 2147483648 or more stays positive in the file; read_all
  // narrows it back.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(data_id));
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_blob64(insert_, 4, record, static_cast<sqlite3_uint64>(length),
                             SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert_, 5, meter_.c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
  if (rc != SQLITE_DONE) {
    // Copied before the reset and the rollback, which can replace the connection's message.
    const std::string message = describe(db_);
    sqlite3_reset(insert_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw RuntimeFailure(path_ + ": cannot write the history: " + message);
  }
  // Read while this insert is still the connection's latest. The statement is then reset, so it is
  // no longer active when the commit runs.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  sqlite3_reset(insert_);
  execute("COMMIT", false);
  return id;
}

// Adds one round to the current run. A round with data names its record by history_id, so append
// has to run first to supply that id; without one the column is NULL.
void HistoryStore::record_round(const RoundRow& round) {
  if (!run_id_) throw RuntimeFailure(path_ + ": a round was recorded outside a run");
  sqlite3_stmt* statement = prepare(
      "INSERT INTO rounds (run_id, round, time, outcome, kind, detail, history_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  sqlite3_bind_int64(statement, 1, *run_id_);
  sqlite3_bind_int(statement, 2, round.round);
  sqlite3_bind_text(statement, 3, round.time.c_str(), -1, SQLITE_TRANSIENT);
  // The CHECK on the table admits just these two words, and read_rounds takes anything but
  // 'completed' as failed. Literals outlive the statement, so SQLITE_STATIC saves a copy.
  sqlite3_bind_text(statement, 4, round.completed ? "completed" : "failed", -1, SQLITE_STATIC);
  bind_text(statement, 5, round.kind);
  bind_text(statement, 6, round.detail);
  if (round.history_id)
    sqlite3_bind_int64(statement, 7, *round.history_id);
  else
    sqlite3_bind_null(statement, 7);
  step_insert(statement);
}

// The texts are bound directly and not through bind_text: caption and detail are NOT NULL, so an
// empty one has to be stored as an empty text.
void HistoryStore::record_alarm(const AlarmRow& alarm) {
  if (!run_id_) throw RuntimeFailure(path_ + ": an alarm was recorded outside a run");
  sqlite3_stmt* statement = prepare(
      "INSERT INTO alarms (run_id, round, time, signal_id, alarm_id, level, caption, detail, "
      "active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  sqlite3_bind_int64(statement, 1, *run_id_);
  sqlite3_bind_int(statement, 2, alarm.round);
  sqlite3_bind_text(statement, 3, alarm.time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 4, alarm.signal_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 5, alarm.alarm_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 6, alarm.level);
  sqlite3_bind_text(statement, 7, alarm.caption.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 8, alarm.detail.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 9, alarm.active ? 1 : 0);
  step_insert(statement);
}

// Both times are NOT NULL, and read_outages needs the pair to tell whether an outage overlaps a
// range.
void HistoryStore::record_outage(const OutageRow& outage) {
  if (!run_id_) throw RuntimeFailure(path_ + ": an outage was recorded outside a run");
  sqlite3_stmt* statement = prepare(
      "INSERT INTO outages (run_id, began, ended, reason, rounds_missed) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_bind_int64(statement, 1, *run_id_);
  sqlite3_bind_text(statement, 2, outage.began.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 3, outage.ended.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 4, outage.reason.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 5, outage.rounds_missed);
  step_insert(statement);
}

namespace {

// NULL keeps a missing value apart from a real 0.0; column_optional turns it back into an empty
// optional.
void bind_optional(sqlite3_stmt* statement, int index, const std::optional<double>& value) {
  if (value)
    sqlite3_bind_double(statement, index, *value);
  else
    sqlite3_bind_null(statement, index);
}

// Turns pairs of kind and count into a one-line JSON object: crc 2 and timeout 1 give
// {"crc":2,"timeout":1}, and an empty list gives {}. A kind that occurs twice keeps its last
// count. record_ledger also uses it for the replies by kind.
std::string faults_json(const std::vector<std::pair<std::string, long>>& faults) {
  Json::Value object(Json::objectValue);
  for (const auto& [kind, count] : faults) object[kind] = static_cast<Json::Int64>(count);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, object);
}

// Kinds whose count is not a whole number are left out: the file was
// written by hand.
std::vector<std::pair<std::string, long>> faults_of(const std::string& text) {
  std::vector<std::pair<std::string, long>> faults;
  Json::Value object;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Text that does not parse as a JSON object gives an empty list, not an error, so one bad field
  // does not stop the reading of the other ledgers.
  if (!reader->parse(text.data(), text.data() + text.size(), &object, nullptr) ||
      !object.isObject())
    return faults;
  for (const std::string& kind : object.getMemberNames())
    if (object[kind].isInt64())
      faults.emplace_back(kind, static_cast<long>(object[kind].asInt64()));
  return faults;
}

}  // namespace

// Stores the totals of the current run. run_id is the primary key of this table, so a second
// ledger for the same run fails. Where meters share a line, record_bus has to run first, because
// the id it returns is bound as bus_id.
void HistoryStore::record_ledger(const LedgerRow& ledger) {
  if (!run_id_) throw RuntimeFailure(path_ + ": a ledger was recorded outside a run");
  sqlite3_stmt* statement = prepare(
      "INSERT INTO ledgers (run_id, bus_id, ended, requests, replies, faults, response_p50_ms, "
      "response_p95_ms, response_max_ms, times_offline, offline_s, rounds_skipped, probes, "
      "probes_answered, replies_by_kind, request_wire_ms, response_timeout_ms) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  sqlite3_bind_int64(statement, 1, *run_id_);
  if (ledger.bus_id)
    sqlite3_bind_int64(statement, 2, *ledger.bus_id);
  else
    sqlite3_bind_null(statement, 2);
  sqlite3_bind_text(statement, 3, ledger.ended.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, 4, ledger.requests);
  sqlite3_bind_int64(statement, 5, ledger.replies);
  // The JSON text is a temporary that is gone after this statement; SQLITE_TRANSIENT makes SQLite
  // copy it at once.
  sqlite3_bind_text(statement, 6, faults_json(ledger.faults).c_str(), -1, SQLITE_TRANSIENT);
  bind_optional(statement, 7, ledger.response_p50_ms);
  bind_optional(statement, 8, ledger.response_p95_ms);
  bind_optional(statement, 9, ledger.response_max_ms);
  sqlite3_bind_int(statement, 10, ledger.times_offline);
  sqlite3_bind_double(statement, 11, ledger.offline_s);
  sqlite3_bind_int(statement, 12, ledger.rounds_skipped);
  sqlite3_bind_int64(statement, 13, ledger.probes);
  sqlite3_bind_int64(statement, 14, ledger.probes_answered);
  sqlite3_bind_text(statement, 15, faults_json(ledger.replies_by_kind).c_str(), -1,
                    SQLITE_TRANSIENT);
  bind_optional(statement, 16, ledger.request_wire_ms);
  // The value is a whole number, so it is bound here and not through bind_optional, which binds
  // doubles.
  if (ledger.response_timeout_ms)
    sqlite3_bind_int64(statement, 17, *ledger.response_timeout_ms);
  else
    sqlite3_bind_null(statement, 17);
  step_insert(statement);
}

// Asks for no run, since the row describes a line and not one meter's run. The returned id ties
// the ledgers of that line to it.
int64_t HistoryStore::record_bus(const BusRow& bus) {
  sqlite3_stmt* statement =
      prepare("INSERT INTO buses (ended, port, utilisation) VALUES (?1, ?2, ?3)");
  sqlite3_bind_text(statement, 1, bus.ended.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, bus.port.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(statement, 3, bus.utilisation);
  step_insert(statement);
  return sqlite3_last_insert_rowid(db_);
}

namespace {

// Steps a read to its end, calling `row` for each row; finalizes it.
template <typename Row>
void read_rows(sqlite3* db, sqlite3_stmt* statement, const std::string& path, Row row) {
  // The statement belongs to this function from here on: it is finalized on success and on a
  // failed step, and the caller must not use it again.
  int step = 0;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  const std::string message = describe(db);
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) throw RuntimeFailure(path + ": cannot read the history: " + message);
}

// Parameters 1 and 2 mean the same in all filtered reads. SQLite lets a numbered parameter occur
// several times in a statement, so a single bind serves each place.
void bind_range(sqlite3_stmt* statement, const TimeRange& range) {
  bind_text(statement, 1, range.from);
  bind_text(statement, 2, range.to);
}

// Every read takes the meter as parameter ?3: NULL for all meters.
std::string meter_filter(const std::string& column) {
  // For files before version 3 the column is the literal ''. Asking for a named meter then matches
  // no row, and asking for the empty name matches them all.
  return "(?3 IS NULL OR " + column + " = ?3)";
}

void bind_meter(sqlite3_stmt* statement, const std::optional<std::string>& meter) {
  // bind_text would be wrong here: an empty name asks for the lone meter, but bound as NULL it
  // would ask for all meters.
  if (meter)
    sqlite3_bind_text(statement, 3, meter->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(statement, 3);
}

std::vector<unsigned char> column_blob(sqlite3_stmt* statement, int column) {
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  // SQLite gives a null pointer for an empty blob as well as for NULL, the latter being what a
  // round without a record gets from the LEFT JOIN. Both become an empty vector.
  if (blob == nullptr || size <= 0) return {};
  return std::vector<unsigned char>(blob, blob + size);
}

}  // namespace

// Gives the records in the order they were stored, without a filter. Files before version 3 have
// no meter column; the '' in its place keeps the row reader the same for both.
std::vector<HistoryRow> HistoryStore::read_all() {
  std::vector<HistoryRow> rows;
  read_rows(db_,
            prepare(version_ >= 3 ? "SELECT id, round_time, host_time, data_id, record, meter FROM "
                                    "history ORDER BY id"
                                  : "SELECT id, round_time, host_time, data_id, record, '' FROM "
                                    "history ORDER BY id"),
            path_, [&rows](sqlite3_stmt* statement) {
              HistoryRow row;
              row.id = sqlite3_column_int64(statement, 0);
              // The optional stays unset for NULL, so a record without a round time can be told
              // from one with an empty text.
              if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
                row.round_time = column_text(statement, 1);
              row.host_time = column_text(statement, 2);
              row.data_id = static_cast<uint32_t>(sqlite3_column_int64(statement, 3));
              row.record = column_blob(statement, 4);
              row.meter = column_text(statement, 5);
              rows.push_back(std::move(row));
            });
  return rows;
}

// Version 1 has no rounds table, so each of its records is presented as a completed round of run
// 0: record 12 becomes round 12 with history_id 12. Later versions read the rounds themselves, and
// the LEFT JOIN keeps those without a record. Both queries give the same nine columns in the same
// order, because one row reader serves both.
std::vector<RoundRow> HistoryStore::read_rounds(const TimeRange& range,
                                                const std::optional<std::string>& meter) {
  const std::string sql =
      version_ == 1
          ? "SELECT 0, id, host_time, 'completed', NULL, NULL, id, record, '' FROM history "
            "WHERE " +
                time_filter("host_time") + " AND " + meter_filter("''") + " ORDER BY id"
          : "SELECT r.run_id, r.round, r.time, r.outcome, r.kind, r.detail, r.history_id, "
            "h.record, " +
                meter_column() +
                " FROM rounds AS r JOIN runs AS ru ON ru.id = r.run_id "
                "LEFT JOIN history AS h ON h.id = r.history_id WHERE " +
                time_filter("r.time") + " AND " + meter_filter(meter_column()) + " ORDER BY r.id";
  sqlite3_stmt* statement = prepare(sql.c_str());
  bind_range(statement, range);
  bind_meter(statement, meter);
  std::vector<RoundRow> rows;
  read_rows(db_, statement, path_, [&rows](sqlite3_stmt* s) {
    RoundRow row;
    row.run_id = sqlite3_column_int64(s, 0);
    row.round = sqlite3_column_int(s, 1);
    row.time = column_text(s, 2);
    row.completed = column_text(s, 3) == "completed";
    row.kind = column_text(s, 4);
    row.detail = column_text(s, 5);
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) row.history_id = sqlite3_column_int64(s, 6);
    row.record = column_blob(s, 7);
    row.meter = column_text(s, 8);
    rows.push_back(std::move(row));
  });
  return rows;
}

// Alarms came with version 2, so a version 1 file gives an empty list. An alarm row holds only its
// run id; the join with runs brings in the meter for the filter and the result.
std::vector<AlarmRow> HistoryStore::read_alarms(const TimeRange& range,
                                                const std::optional<std::string>& meter) {
  std::vector<AlarmRow> rows;
  if (version_ == 1) return rows;
  const std::string sql =
      "SELECT a.run_id, a.round, a.time, a.signal_id, a.alarm_id, a.level, a.caption, a.detail, "
      "a.active, " +
      meter_column() + " FROM alarms AS a JOIN runs AS ru ON ru.id = a.run_id WHERE " +
      time_filter("a.time") + " AND " + meter_filter(meter_column()) + " ORDER BY a.id";
  sqlite3_stmt* statement = prepare(sql.c_str());
  bind_range(statement, range);
  bind_meter(statement, meter);
  read_rows(db_, statement, path_, [&rows](sqlite3_stmt* s) {
    AlarmRow row;
    row.run_id = sqlite3_column_int64(s, 0);
    row.round = sqlite3_column_int(s, 1);
    row.time = column_text(s, 2);
    row.signal_id = column_text(s, 3);
    row.alarm_id = column_text(s, 4);
    row.level = sqlite3_column_int(s, 5);
    row.caption = column_text(s, 6);
    row.detail = column_text(s, 7);
    row.active = sqlite3_column_int(s, 8) != 0;
    row.meter = column_text(s, 9);
    rows.push_back(std::move(row));
  });
  return rows;
}

// Each bound is tested against the opposite end of the outage. One that lasted from 09:50 to 10:10
// is found with a lower bound of 10:00, because it ended later, and with an upper bound of 10:00,
// because it began earlier. time_filter tests a single column, so the condition is written out
// here.
std::vector<OutageRow> HistoryStore::read_outages(const TimeRange& range,
                                                  const std::optional<std::string>& meter) {
  std::vector<OutageRow> rows;
  if (version_ == 1) return rows;
  // An outage that overlaps the range is in it.
  const std::string sql =
      "SELECT o.run_id, o.began, o.ended, o.reason, o.rounds_missed, " + meter_column() +
      " FROM outages AS o JOIN runs AS ru ON ru.id = o.run_id WHERE "
      "(?1 IS NULL OR o.ended >= ?1) AND (?2 IS NULL OR substr(o.began, 1, length(?2)) <= ?2) "
      "AND " +
      meter_filter(meter_column()) + " ORDER BY o.id";
  sqlite3_stmt* statement = prepare(sql.c_str());
  bind_range(statement, range);
  bind_meter(statement, meter);
  read_rows(db_, statement, path_, [&rows](sqlite3_stmt* s) {
    OutageRow row;
    row.run_id = sqlite3_column_int64(s, 0);
    row.began = column_text(s, 1);
    row.ended = column_text(s, 2);
    row.reason = column_text(s, 3);
    row.rounds_missed = sqlite3_column_int(s, 4);
    row.meter = column_text(s, 5);
    rows.push_back(std::move(row));
  });
  return rows;
}

namespace {

std::optional<double> column_optional(sqlite3_stmt* statement, int column) {
  // sqlite3_column_double gives 0.0 for NULL, so the type has to be asked first.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(statement, column);
}

}  // namespace

// Ledgers came with version 4, when runs already had its meter, so ru.meter is named directly.
// Columns added later are filled with '{}' or NULL for older files, which keeps positions 16 to 18
// the same; faults_of turns '{}' into an empty list. The LEFT JOIN keeps a ledger that names no
// bus, and its bus_utilisation then stays unset.
std::vector<LedgerRow> HistoryStore::read_ledgers(const TimeRange& range,
                                                  const std::optional<std::string>& meter) {
  std::vector<LedgerRow> rows;
  if (version_ < 4) return rows;
  const std::string sql =
      "SELECT l.run_id, l.bus_id, l.ended, l.requests, l.replies, l.faults, l.response_p50_ms, "
      "l.response_p95_ms, l.response_max_ms, l.times_offline, l.offline_s, l.rounds_skipped, "
      "l.probes, l.probes_answered, ru.meter, b.utilisation, " +
      std::string(version_ >= 5 ? "l.replies_by_kind" : "'{}'") +
      std::string(version_ >= 6 ? ", l.request_wire_ms, l.response_timeout_ms" : ", NULL, NULL") +
      " FROM ledgers AS l "
      "JOIN runs AS ru ON ru.id = l.run_id LEFT JOIN buses AS b ON b.id = l.bus_id WHERE " +
      time_filter("l.ended") + " AND " + meter_filter("ru.meter") + " ORDER BY l.run_id";
  sqlite3_stmt* statement = prepare(sql.c_str());
  bind_range(statement, range);
  bind_meter(statement, meter);
  read_rows(db_, statement, path_, [&rows](sqlite3_stmt* s) {
    LedgerRow row;
    row.run_id = sqlite3_column_int64(s, 0);
    if (sqlite3_column_type(s, 1) != SQLITE_NULL) row.bus_id = sqlite3_column_int64(s, 1);
    row.ended = column_text(s, 2);
    row.requests = static_cast<long>(sqlite3_column_int64(s, 3));
    row.replies = static_cast<long>(sqlite3_column_int64(s, 4));
    row.faults = faults_of(column_text(s, 5));
    row.response_p50_ms = column_optional(s, 6);
    row.response_p95_ms = column_optional(s, 7);
    row.response_max_ms = column_optional(s, 8);
    row.times_offline = sqlite3_column_int(s, 9);
    row.offline_s = sqlite3_column_double(s, 10);
    row.rounds_skipped = sqlite3_column_int(s, 11);
    row.probes = static_cast<long>(sqlite3_column_int64(s, 12));
    row.probes_answered = static_cast<long>(sqlite3_column_int64(s, 13));
    row.meter = column_text(s, 14);
    row.bus_utilisation = column_optional(s, 15);
    row.replies_by_kind = faults_of(column_text(s, 16));
    row.request_wire_ms = column_optional(s, 17);
    if (sqlite3_column_type(s, 18) != SQLITE_NULL)
      row.response_timeout_ms = static_cast<long>(sqlite3_column_int64(s, 18));
    rows.push_back(std::move(row));
  });
  return rows;
}

// Filters by time only, as a bus row names no meter; its SQL has no parameter 3 to bind. Files
// before version 4 give an empty list.
std::vector<BusRow> HistoryStore::read_buses(const TimeRange& range) {
  std::vector<BusRow> rows;
  if (version_ < 4) return rows;
  const std::string sql = "SELECT id, ended, port, utilisation FROM buses WHERE " +
                          time_filter("ended") + " ORDER BY id";
  sqlite3_stmt* statement = prepare(sql.c_str());
  bind_range(statement, range);
  read_rows(db_, statement, path_, [&rows](sqlite3_stmt* s) {
    BusRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.ended = column_text(s, 1);
    row.port = column_text(s, 2);
    row.utilisation = sqlite3_column_double(s, 3);
    rows.push_back(std::move(row));
  });
  return rows;
}

// The alias ru is needed although nothing is joined, because meter_column may answer with
// ru.meter.
std::vector<RunRow> HistoryStore::read_runs() {
  std::vector<RunRow> rows;
  if (version_ == 1) return rows;
  const std::string sql =
      "SELECT id, started, port, limits, " + meter_column() + " FROM runs AS ru ORDER BY id";
  read_rows(db_, prepare(sql.c_str()), path_, [&rows](sqlite3_stmt* s) {
    RunRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.started = column_text(s, 1);
    row.port = column_text(s, 2);
    row.limits = column_text(s, 3);
    row.meter = column_text(s, 4);
    rows.push_back(std::move(row));
  });
  return rows;
}

// Gives each named meter once, in name order. A lone meter without a name is left out, so an empty
// list can mean an older file, a file without runs, or one with only that meter.
std::vector<std::string> HistoryStore::meters() {
  std::vector<std::string> names;
  if (version_ < 3) return names;
  read_rows(db_, prepare("SELECT DISTINCT meter FROM runs WHERE meter != '' ORDER BY meter"), path_,
            [&names](sqlite3_stmt* s) { names.push_back(column_text(s, 0)); });
  return names;
}

// The SQL expression for a run's meter. A query that uses it must have runs under the alias ru.
// Before version 3 the column does not exist, and the literal '' gives those rows the name of a
// lone meter.
std::string HistoryStore::meter_column() const {
  return version_ >= 3 ? "ru.meter" : "''";
}

}  // namespace bench_host
