/*
 * Stores records as rows of one SQLite table and reads them back in storage order. Both ways of
 * opening first run read-only checks on the bare connection, and a store takes the connection over
 * once they pass. Opening for append then sets the journal mode, creates the table in an empty
 * database and prepares the one insert statement that later appends reuse. Trouble while opening
 * is thrown as InputError, trouble while appending or reading rows as RuntimeFailure, and both
 * messages begin with the path.
 */
#include "history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "bench_error.h"

namespace bench_host {

namespace {

// The column names and their order must match `kColumns`, or a file created here is refused the
// next time it is opened. AUTOINCREMENT keeps an id from being used again after its row is
// deleted, so id order remains storage order.
constexpr const char* kCreateTable =
    "CREATE TABLE history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " round_time TEXT,"
    " host_time TEXT NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " record BLOB NOT NULL)";

// Compared by position with the names in the file; column types and constraints are not compared.
const char* const kColumns[] = {"id", "round_time", "host_time", "data_id", "record"};

// Closes a connection that has not become a store yet.
struct ConnectionGuard {
  // Owned by the guard until release(); an exception from the checks closes it on the way out.
  sqlite3* db;
  ~ConnectionGuard() {
    if (db != nullptr) sqlite3_close(db);
  }
  // Leaves null behind, so the destructor doesn't close a connection that now belongs to a store.
  sqlite3* release() { return std::exchange(db, nullptr); }
};

// Returns a copy, because SQLite's own text may change with the next call on the connection. The
// handle is null when SQLite could not allocate one.
std::string describe(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// Runs `sql`, which returns at most one integer, and gives it.
std::optional<int64_t> single_integer(sqlite3* db, const std::string& path, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // SQLite reads the file lazily: a file that is no database can open without error and is first
  // noticed by a query such as this one. A failed prepare leaves `statement` null, so there is
  // nothing to finalize before throwing.
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    const int code = sqlite3_errcode(db);
    const std::string message = describe(db);
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      throw InputError(path + ": not a history database: " + message);
    throw InputError(path + ": cannot read the history: " + message);
  }
  std::optional<int64_t> result;
  const int step = sqlite3_step(statement);
  // The value has to be fetched before the statement is finalized. With no row the result stays
  // empty, which is not an error.
  if (step == SQLITE_ROW) result = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  // The statement is already released here, so neither throw leaks it; `step` still holds the code
  // for the message.
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    if (step == SQLITE_NOTADB || step == SQLITE_CORRUPT)
      throw InputError(path + ": not a history database: " + sqlite3_errstr(step));
    throw InputError(path + ": cannot read the history: " + sqlite3_errstr(step));
  }
  return result;
}

// The names of the tables of the database, in name order.
std::vector<std::string> table_names(sqlite3* db, const std::string& path) {
  sqlite3_stmt* statement = nullptr;
  // Names starting with `sqlite_` are left out because SQLite keeps tables of its own there:
  // AUTOINCREMENT adds `sqlite_sequence`, which would otherwise count as a foreign table in a
  // valid history.
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         -1, &statement, nullptr) != SQLITE_OK) {
    const int code = sqlite3_errcode(db);
    const std::string message = describe(db);
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      throw InputError(path + ": not a history database: " + message);
    throw InputError(path + ": cannot read the history: " + message);
  }
  std::vector<std::string> names;
  int step = 0;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  // The loop also ends on an error, so a list cut short is thrown away rather than taken for the
  // full set of tables.
  if (step != SQLITE_DONE) {
    if (step == SQLITE_NOTADB || step == SQLITE_CORRUPT)
      throw InputError(path + ": not a history database: " + sqlite3_errstr(step));
    throw InputError(path + ": cannot read the history: " + sqlite3_errstr(step));
  }
  return names;
}

// Errors are not reported from here: a failed prepare gives an empty list and a failed step a
// shorter one, and inspect() then refuses the file because the columns don't match.
std::vector<std::string> history_columns(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> names;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('history') ORDER BY cid", -1,
                         &statement, nullptr) != SQLITE_OK)
    return names;
  while (sqlite3_step(statement) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return names;
}

// There is no value for a foreign database; inspect() throws for that.
enum class Contents { empty, history };

// What the database holds. Only reads, so a foreign file stays as it was.
Contents inspect(sqlite3* db, const std::string& path) {
  // SQLite reports 0 for a database whose version was never set, including a file that was just
  // created.
  const int64_t version = single_integer(db, path, "PRAGMA user_version").value_or(0);
  const std::vector<std::string> tables = table_names(db, path);
  // Both conditions are needed. Version 0 with a history table fails the version check below, and
  // version 3 without tables fails for the missing table, so neither is filled in as if it were
  // new.
  if (version == 0 && tables.empty()) return Contents::empty;
  bool has_history = false;
  for (const std::string& name : tables) {
    if (name != "history")
      throw InputError(path + ": not a bench-host history (foreign table \"" + name + "\")");
    has_history = true;
  }
  if (!has_history) throw InputError(path + ": not a bench-host history (no history table)");
  if (version != kHistorySchemaVersion)
    throw InputError(path + ": not a bench-host history (schema version " +
                     std::to_string(version) + ", expected " +
                     std::to_string(kHistorySchemaVersion) + ")");
  const std::vector<std::string> columns = history_columns(db);
  // The sizes are compared first, which keeps the index into `kColumns` within range in the loop.
  bool same = columns.size() == std::size(kColumns);
  for (std::size_t i = 0; same && i < columns.size(); ++i) same = columns[i] == kColumns[i];
  if (!same)
    throw InputError(path + ": not a bench-host history (the history table has other columns)");
  return Contents::history;
}

// The caller owns the returned connection and must close it.
sqlite3* open_connection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = describe(db);
    // SQLite usually hands out a handle even when opening fails, and it must be closed too. The
    // message is copied before that, since it belongs to the handle.
    if (db != nullptr) sqlite3_close(db);
    throw InputError(path + ": cannot open the history: " + message);
  }
  // With extended codes off, errors arrive as primary codes, which the comparisons with
  // SQLITE_NOTADB and SQLITE_CORRUPT rely on.
  sqlite3_extended_result_codes(db, 0);
  // A writer in another process (a run still going) is waited for, not failed.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// Takes ownership of `db`. Both openers pass SQLITE_OPEN_NOMUTEX, so a store must not be used by
// two threads at the same time.
HistoryStore::HistoryStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// The source is left with null handles, so its destructor doesn't finalize or close what the new
// store now owns.
HistoryStore::HistoryStore(HistoryStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      insert_(std::exchange(other.insert_, nullptr)),
      path_(std::move(other.path_)) {}

HistoryStore::~HistoryStore() {
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  if (insert_ != nullptr) sqlite3_finalize(insert_);
  if (db_ != nullptr) sqlite3_close(db_);
}

// `input_error` picks the exception: true while opening, false for the transaction around an
// append.
void HistoryStore::execute(const char* sql, bool input_error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : describe(db_);
    // The text was allocated by SQLite and is copied above before it is freed; freeing null does
    // nothing.
    sqlite3_free(message);
    if (input_error) throw InputError(path_ + ": cannot prepare the history: " + text);
    throw RuntimeFailure(path_ + ": cannot write the history: " + text);
  }
}

HistoryStore HistoryStore::open_for_append(const std::string& path) {
  struct stat info {};
  // Any failure of stat counts as "does not exist"; the open call then reports what is really
  // wrong with the path.
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode))
    throw InputError(path + ": cannot open the history: it is a directory");

  // An existing file is opened without the create flag and checked before
  // anything is written, so a foreign file is never changed.
  ConnectionGuard guard{open_connection(
      path, SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX)};
  const Contents contents = inspect(guard.db, path);
  // From here the store owns the connection, so an exception in the steps below closes it through
  // the destructor.
  HistoryStore store(guard.release(), path);

  // WAL: each committed round is in the file even if the process is killed,
  // and a reader (replay, sqlite3) never blocks the run.
  store.execute("PRAGMA journal_mode = WAL", true);
  // In WAL mode NORMAL syncs at checkpoints instead of at each commit: a power cut may lose the
  // latest rows but doesn't corrupt the database.
  store.execute("PRAGMA synchronous = NORMAL", true);
  if (contents == Contents::empty) {
    // Table and version are committed together. A process killed in between leaves an empty
    // database that the next open sets up again, not a table with version 0, which inspect() would
    // refuse.
    store.execute("BEGIN IMMEDIATE", true);
    store.execute(kCreateTable, true);
    // The number must equal `kHistorySchemaVersion`, which inspect() compares it with.
    store.execute("PRAGMA user_version = 1", true);
    store.execute("COMMIT", true);
  }
  // Has to follow the creation of the table, because preparing the insert looks up the table and
  // its columns.
  if (sqlite3_prepare_v2(store.db_,
                         "INSERT INTO history (round_time, host_time, data_id, record) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         -1, &store.insert_, nullptr) != SQLITE_OK)
    throw InputError(path + ": cannot prepare the history: " + describe(store.db_));
  return store;
}

HistoryStore HistoryStore::open_for_reading(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw InputError(path + ": cannot open the history: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode))
    throw InputError(path + ": cannot open the history: it is a directory");
  ConnectionGuard guard{open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)};
  // An empty database is a fresh start for appending, but here there is no table to read.
  if (inspect(guard.db, path) == Contents::empty)
    throw InputError(path + ": not a bench-host history (the database is empty)");
  // `insert_` stays null in a store opened this way, so it serves read_all() and not append().
  return HistoryStore(guard.release(), path);
}

void HistoryStore::append(const std::optional<std::string>& round_time,
                          const std::string& host_time, uint32_t data_id,
                          const unsigned char* record, std::size_t length) {
  // Takes the write lock at once, so waiting for another writer, up to the 5000 ms busy timeout,
  // happens here and not in the middle of the insert.
  execute("BEGIN IMMEDIATE", false);
  // A statement that has been stepped must be reset before it accepts new values.
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  // Each later step runs only while `rc` is SQLITE_OK, so the first failure is the one reported.
  // SQLITE_TRANSIENT makes SQLite copy the data, and a length of -1 reads the text up to its
  // terminating zero.
  int rc = round_time ? sqlite3_bind_text(insert_, 1, round_time->c_str(), -1, SQLITE_TRANSIENT)
                      : sqlite3_bind_null(insert_, 1);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert_, 2, host_time.c_str(), -1, SQLITE_TRANSIENT);
  // Widened to 64 bits so that large identifiers stay positive: 4294967295 is stored as that
  // number, not as -1.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(data_id));
  // A null `record` binds as NULL even with length 0, and the NOT NULL column then rejects the
  // row.
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_blob64(insert_, 4, record, static_cast<sqlite3_uint64>(length),
                             SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
  // A failed bind lands here as well, since its code is not SQLITE_DONE either.
  if (rc != SQLITE_DONE) {
    // Copied before the reset and the rollback, which can replace the connection's error text.
    const std::string message = describe(db_);
    sqlite3_reset(insert_);
    // Ends the transaction so that the next append can begin its own. The result is ignored
    // because SQLite may already have rolled back by itself, as it can when the disk is full.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw RuntimeFailure(path_ + ": cannot write the history: " + message);
  }
  sqlite3_reset(insert_);
  execute("COMMIT", false);
}

std::vector<HistoryRow> HistoryStore::read_all() {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, round_time, host_time, data_id, record FROM history "
                         "ORDER BY id",
                         -1, &statement, nullptr) != SQLITE_OK)
    throw RuntimeFailure(path_ + ": cannot read the history: " + describe(db_));
  std::vector<HistoryRow> rows;
  int step = 0;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    HistoryRow row;
    row.id = sqlite3_column_int64(statement, 0);
    // NULL must be told apart first: its text pointer is null, and a string can't be built from
    // that.
    if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
      row.round_time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const unsigned char* host_time = sqlite3_column_text(statement, 2);
    if (host_time != nullptr) row.host_time = reinterpret_cast<const char*>(host_time);
    // Undoes the widening done in append(), so 4294967295 comes back unchanged.
    row.data_id = static_cast<uint32_t>(sqlite3_column_int64(statement, 3));
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 4));
    const int size = sqlite3_column_bytes(statement, 4);
    // The column's memory is valid only until the next step, so the bytes are copied into the row.
    // A zero-length blob comes back as a null pointer and leaves `record` empty.
    if (blob != nullptr && size > 0) row.record.assign(blob, blob + size);
    rows.push_back(std::move(row));
  }
  // Taken before the statement is finalized, while the connection still describes the failed step.
  const std::string message = describe(db_);
  sqlite3_finalize(statement);
  // A read that breaks off part way throws, so the caller doesn't get a partial history as if it
  // were whole.
  if (step != SQLITE_DONE) throw RuntimeFailure(path_ + ": cannot read the history: " + message);
  return rows;
}

}  // namespace bench_host
