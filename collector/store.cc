/*
 * Keeps collection requests, their records and legacy reports in one SQLite database. The
 * constructor opens the file and creates missing tables; if either fails, db_ is null, and the
 * calls that read or write data return -1 or an empty list. Those calls hold mutex_ for their
 * whole run, because they share one connection with its last row id and its error message. Add
 * writes a request and its records in one transaction; Records and LegacySummaries read newest
 * first, by id.
 */
#include "collector/store.h"

#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

// Runs at each open, so the CREATE statements skip what exists. An INTEGER PRIMARY KEY is SQLite's
// row id, which is why sqlite3_last_insert_rowid gives the `id` of the row just added. The index
// fits a search by table name sorted by id.
constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS requests ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, product INTEGER NOT NULL,"
    "  record_count INTEGER NOT NULL, public_info TEXT NOT NULL, public_info_raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records ("
    "  id INTEGER PRIMARY KEY, request_id INTEGER NOT NULL REFERENCES requests(id),"
    "  table_name TEXT NOT NULL, table_id INTEGER NOT NULL, decoded TEXT NOT NULL,"
    "  raw BLOB NOT NULL, received_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_table ON records(table_name, id);"
    "CREATE TABLE IF NOT EXISTS legacy_reports ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, type INTEGER NOT NULL,"
    "  protocol INTEGER NOT NULL, summary TEXT NOT NULL, raw BLOB NOT NULL);";

std::string Text(const FieldValueList& values) {
  return platform::Utf16ToUtf8(DecodedText(values));
}

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  // A failed prepare leaves stmt_ null: sqlite3_step then returns an error, so the callers see a
  // failed insert or no rows, and finalising null does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

Store::Store(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, to read the message from, and that
    // handle still has to be closed.
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the database";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // Waits up to 5000 ms for another connection's lock before a call fails as busy; set before the
  // schema runs, since that may need the lock too.
  sqlite3_busy_timeout(db_, 5000);
  if (!Exec(kSchema)) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

Store::~Store() { sqlite3_close(db_); }

// For SQL without bound values whose rows are not wanted. SQLite allocates the message, so it is
// copied to error_ and then freed; success leaves an earlier error_ as it was.
bool Store::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = message != nullptr ? message : "SQLite error";
  sqlite3_free(message);
  return false;
}

int64_t Store::Add(const CollectionRequest& request, int64_t received_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // IMMEDIATE takes the write lock now, so that a wait for another writer happens here and not
  // halfway through the inserts.
  if (db_ == nullptr || !Exec("BEGIN IMMEDIATE")) return -1;
  bool ok = true;
  int64_t request_id = -1;
  {
    Statement insert(db_,
                     "INSERT INTO requests(received_at, product, record_count, public_info, "
                     "public_info_raw) VALUES(?, ?, ?, ?, ?)");
    std::string info = Text(request.public_info.values);
    sqlite3_bind_int64(insert.get(), 1, received_at);
    sqlite3_bind_int(insert.get(), 2, request.product);
    sqlite3_bind_int(insert.get(), 3, request.count);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the buffer need not outlive the call.
    sqlite3_bind_text(insert.get(), 4, info.c_str(), static_cast<int>(info.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert.get(), 5, request.public_info.raw.data(),
                      static_cast<int>(request.public_info.raw.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    // Read before the records go in, since their inserts change the connection's last row id.
    // After a failed step the value means nothing, but `ok` then leads to -1.
    request_id = sqlite3_last_insert_rowid(db_);
  }
  Statement record(db_,
                   "INSERT INTO records(request_id, table_name, table_id, decoded, raw, "
                   "received_at) VALUES(?, ?, ?, ?, ?, ?)");
  for (const auto& r : request.records) {
    if (!ok) break;
    std::string name = platform::Utf16ToUtf8(r.values.table_name);
    std::string decoded = Text(r.values);
    // One statement serves all the records: once stepped, it must be reset before it takes new
    // values. On the first pass the reset changes nothing.
    sqlite3_reset(record.get());
    sqlite3_bind_int64(record.get(), 1, request_id);
    sqlite3_bind_text(record.get(), 2, name.c_str(), static_cast<int>(name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int(record.get(), 3, r.values.table_id);
    sqlite3_bind_text(record.get(), 4, decoded.c_str(), static_cast<int>(decoded.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(record.get(), 5, r.raw.data(), static_cast<int>(r.raw.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(record.get(), 6, received_at);
    ok = sqlite3_step(record.get()) == SQLITE_DONE;
  }
  if (!ok) {
    error_ = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return -1;
  }
  return Exec("COMMIT") ? request_id : -1;
}

std::vector<StoredRecord> Store::Records(const std::string& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredRecord> out;
  if (db_ == nullptr) return out;
  // An empty name selects the records of every table, and that statement has no parameter to bind.
  Statement query(
      db_, table.empty() ? "SELECT id, request_id, table_name, table_id, decoded, raw, received_at "
                           "FROM records ORDER BY id DESC"
                         : "SELECT id, request_id, table_name, table_id, decoded, raw, received_at "
                           "FROM records WHERE table_name = ? ORDER BY id DESC");
  if (!table.empty()) {
    sqlite3_bind_text(query.get(), 1, table.c_str(), static_cast<int>(table.size()),
                      SQLITE_TRANSIENT);
  }
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    StoredRecord r;
    r.id = sqlite3_column_int64(query.get(), 0);
    r.request_id = sqlite3_column_int64(query.get(), 1);
    r.table_name = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 2));
    r.table_id = sqlite3_column_int(query.get(), 3);
    r.decoded = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 4));
    const void* raw = sqlite3_column_blob(query.get(), 5);
    // SQLite returns null for a blob of no bytes; `raw` then stays empty.
    if (raw != nullptr) {
      r.raw.assign(static_cast<const char*>(raw),
                   static_cast<size_t>(sqlite3_column_bytes(query.get(), 5)));
    }
    r.received_at = sqlite3_column_int64(query.get(), 6);
    out.push_back(std::move(r));
  }
  return out;
}

int64_t Store::AddLegacy(int type, int protocol, const std::string& summary, const std::string& raw,
                         int64_t received_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return -1;
  // A single INSERT outside a transaction commits by itself, so this needs no BEGIN or ROLLBACK.
  Statement insert(db_,
                   "INSERT INTO legacy_reports(received_at, type, protocol, summary, raw) "
                   "VALUES(?, ?, ?, ?, ?)");
  sqlite3_bind_int64(insert.get(), 1, received_at);
  sqlite3_bind_int(insert.get(), 2, type);
  sqlite3_bind_int(insert.get(), 3, protocol);
  sqlite3_bind_text(insert.get(), 4, summary.c_str(), static_cast<int>(summary.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 5, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    error_ = sqlite3_errmsg(db_);
    return -1;
  }
  return sqlite3_last_insert_rowid(db_);
}

std::vector<std::string> Store::LegacySummaries() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  if (db_ == nullptr) return out;
  Statement query(db_, "SELECT summary FROM legacy_reports ORDER BY id DESC");
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(query.get(), 0);
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  return out;
}

std::vector<std::pair<std::string, int64_t>> Store::CountsByTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, int64_t>> out;
  if (db_ == nullptr) return out;
  // A table without records has no row here, so it is missing from the list and not listed with 0.
  Statement query(
      db_, "SELECT table_name, COUNT(*) FROM records GROUP BY table_name ORDER BY table_name");
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0)),
                     sqlite3_column_int64(query.get(), 1));
  }
  return out;
}

}  // namespace qtelrec::collector
