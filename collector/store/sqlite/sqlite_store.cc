/*
 * Stores decoded requests, their records, quarantined parts and legacy messages in one SQLite
 * database and reads them back. A schema comes from the catalogue tables; preparing adds what a
 * formats file needs, and each batch is then written in one transaction with its per-minute
 * counts. Writes share one connection and its kept statements under write_mutex_, ids come from a
 * second connection under id_mutex_, and each read borrows a read-only connection from a pool.
 * mutex_ guards the table list, the pool and the error text; it is held briefly and must not be
 * held when calling a method that takes it.
 */
#include "collector/store/sqlite/sqlite_store.h"

#include <algorithm>
#include <set>

#include "collector/store/sqlite/sqlite_sql.h"
#include "env/text.h"
#include "format/record_buffer.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

namespace sql = sqlite_sql;

// Ids reserved at once.
constexpr int64_t kIdBlock = 100000;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// A prepared statement, finalised when it goes out of scope; or one of the writer's kept
// statements, reset when it goes out of scope.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and the reason in error_. Binding to a null statement is
  // refused by SQLite and a step does not return SQLITE_DONE, so callers may bind first and look
  // at the outcome once.
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db);
    }
  }
  // The statement stays owned by cached_; this object only borrows it for one run. Callers check
  // for null before they wrap it.
  explicit Statement(sqlite3_stmt* kept) : db_(sqlite3_db_handle(kept)), stmt_(kept), kept_(true) {}
  ~Statement() {
    if (kept_) {
      sqlite3_reset(stmt_);
      // A reset keeps the bound values, so they are cleared as well. Write depends on this: it
      // leaves the machine id unbound when there is none, and the id of the request before would
      // otherwise be stored in its place.
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  bool ok() const { return stmt_ != nullptr; }
  void Text(int at, const std::string& text) {
    // The length is passed, so a zero byte inside does not cut the text short. SQLITE_TRANSIENT
    // makes SQLite copy it, which lets callers pass temporaries such as the result of Utf8().
    sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Blob(int at, const std::string& bytes) {
    // An empty string is bound as a blob of length zero, not as NULL, because data() of a
    // std::string is not null.
    sqlite3_bind_blob(stmt_, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void Int(int at, int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
  void Null(int at) { sqlite3_bind_null(stmt_, at); }
  // For statements that return no rows: a row counts as failure here. Nothing is put in error_, so
  // the reason has to be read from the connection.
  bool Done() { return sqlite3_step(stmt_) == SQLITE_DONE; }
  // The next row; false at the end or on an error (then error() says which).
  bool Row() {
    // Once a prepare or step has failed, further calls stay false and the first error is kept.
    if (stmt_ == nullptr || !error_.empty()) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return false;
  }
  // Why preparing or a step failed; empty while neither has.
  const std::string& error() const { return error_; }
  std::string ColumnText(int at) const {
    const unsigned char* text = sqlite3_column_text(stmt_, at);
    // The text is fetched before its length: sqlite3_column_bytes then gives the size of the UTF-8
    // form just made. NULL becomes an empty string, so a caller that must tell them apart asks
    // ColumnNull first.
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, at)))
                           : std::string();
  }
  std::string ColumnBlob(int at) const {
    const void* data = sqlite3_column_blob(stmt_, at);
    // SQLite returns a null pointer for a blob of length zero too, so NULL and empty both read as
    // an empty string.
    return data != nullptr ? std::string(static_cast<const char*>(data),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, at)))
                           : std::string();
  }
  int64_t ColumnInt(int at) const { return sqlite3_column_int64(stmt_, at); }
  bool ColumnNull(int at) const { return sqlite3_column_type(stmt_, at) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  std::string error_;
};

// The answer of a read whose statement failed, or `value`.
template <typename T>
ReadResult<T> Answer(const Statement& query, T value) {
  // Rows gathered before a failing step are dropped with `value`, so a caller does not take a
  // partial list for a full one.
  if (!query.error().empty()) return ReadResult<T>::Failed("SQLite: " + query.error());
  return ReadResult<T>(std::move(value));
}


// Opens a read-only connection of the database for one read; null with the reason.
sqlite3* OpenReader(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX is possible because a connection belongs to one Reading at a time.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = "SQLite: " + std::string(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing
    // null does nothing. The message is copied first because it belongs to the handle.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// One read's connection: an idle one, or a new one; given back when the read is done.
class SqliteStore::Reading {
 public:
  // The lock covers only the look into the pool. Opening a file happens outside it, so a slow open
  // does not hold up other reads, and the read can call Tables(), which takes the same mutex.
  explicit Reading(SqliteStore* store) : store_(store) {
    {
      std::lock_guard<std::mutex> lock(store_->mutex_);
      if (!store_->idle_readers_.empty()) {
        db_ = store_->idle_readers_.back();
        store_->idle_readers_.pop_back();
      }
    }
    if (db_ == nullptr) {
      error_ = "the database is not open";
      // A store whose own connection failed to open gets no readers either, and the read answers
      // with the text set above.
      if (store_->db_ != nullptr) db_ = OpenReader(store_->path_, &error_);
    }
  }
  // Statements must be gone before the connection goes back. The read methods ensure it by
  // declaring their Reading first, since C++ destroys locals in reverse order.
  ~Reading() {
    if (db_ == nullptr) return;
    std::lock_guard<std::mutex> lock(store_->mutex_);
    // The limit is on idle connections, not on reads at once: with 20 reads running together, 20
    // connections are open, and the last four given back are closed if none is borrowed meanwhile.
    if (store_->idle_readers_.size() < 16) {
      store_->idle_readers_.push_back(db_);
    } else {
      sqlite3_close(db_);
    }
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  sqlite3* db() const { return db_; }
  // Why there is no connection.
  const std::string& error() const { return error_; }

 private:
  SqliteStore* store_;
  sqlite3* db_ = nullptr;
  std::string error_;
};

// On any failure db_ ends up null and error_ holds the reason; later calls test db_ rather than
// the error text. A store opened in another mode than kCreate makes no tables, aggregates or ids.
SqliteStore::SqliteStore(const std::string& path, Mode mode) : path_(path) {
  int flags =
      mode == Mode::kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  // Used under write_mutex_ alone: SQLite's own per-call mutexes would only add their cost.
  if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the database";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 5000);
  std::lock_guard<std::mutex> lock(write_mutex_);
  // The order matters: the catalogue tables must exist before LoadTables reads them, and building
  // the aggregates uses the table list that LoadTables fills.
  bool ok = (mode != Mode::kCreate || Exec(sql::kSystemTables)) && LoadTables() &&
            (mode != Mode::kCreate || BuildAggregates());
  if (ok && mode == Mode::kCreate) {
    // The first block now, so that requests need the database for ids only once in a while.
    std::lock_guard<std::mutex> ids(id_mutex_);
    ok = ReserveIds();
    if (!ok) SetError("cannot reserve request ids");
  }
  if (!ok) {
    for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
    cached_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteStore::~SqliteStore() {
  sqlite3_close(id_db_);
  // Kept statements go before their connection: sqlite3_close refuses to close one that still has
  // statements.
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  for (sqlite3* reader : idle_readers_) sqlite3_close(reader);
  sqlite3_close(db_);
}

std::string SqliteStore::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// Takes mutex_, so it must not be called with that mutex held.
void SqliteStore::SetError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = text;
}

// Hands out ids from memory and goes to the database only when the block is used up. Returns -1
// when no new block can be reserved; the next call tries again.
int64_t SqliteStore::NewId() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  if (next_id_ >= id_block_end_ && !ReserveIds()) return -1;
  return next_id_++;
}

// The caller holds id_mutex_. With a start of 200001 the block is 200001 to 300000 and
// id_block_end_ is 300001, one past the last id. Ids still unused when the store closes are
// skipped, so ids have gaps.
bool SqliteStore::ReserveIds() {
  // A new block: one short transaction on a connection of its own.
  if (id_db_ == nullptr) {
    // Used under id_mutex_ alone, as the writer's connection is under write_mutex_.
    if (sqlite3_open_v2(path_.c_str(), &id_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(id_db_);
      id_db_ = nullptr;
    } else {
      // A batch being written on the other connection holds the database's write lock, so this one
      // waits up to 30 seconds for it before giving up.
      sqlite3_busy_timeout(id_db_, 30000);
    }
  }
  int64_t start = 0;
  // kBegin takes the write lock at once. Reading the next id and reserving the block are thus one
  // step, and two collectors on the same database cannot be given the same block.
  if (id_db_ != nullptr &&
      sqlite3_exec(id_db_, sql::kBegin, nullptr, nullptr, nullptr) == SQLITE_OK) {
    {
      // The inner scope finalises this read before the commit. If it yields no row, start stays 0,
      // which counts as failure below.
      Statement next(id_db_, sql::kNextId);
      if (next.Row()) start = next.ColumnInt(0);
    }
    Statement reserve(id_db_, sql::kReserveIds);
    reserve.Int(1, kIdBlock);
    bool reserved = start > 0 && reserve.Done();
    if (!reserved ||
        sqlite3_exec(id_db_, sql::kCommit, nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Ends the transaction after a failed reservation or commit too; left open, it would make
      // the next kBegin on this connection fail.
      sqlite3_exec(id_db_, sql::kRollback, nullptr, nullptr, nullptr);
      start = 0;
    }
  }
  if (start <= 0) return false;  // the database is held too long
  next_id_ = start;
  id_block_end_ = start + kIdBlock;
  return true;
}

// Runs on the writer's connection, so the caller holds write_mutex_. The text may hold several
// statements; they run in order up to the first failure, whose message is kept in error_.
bool SqliteStore::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  SetError(message != nullptr ? message : "SQLite error");
  sqlite3_free(message);
  return false;
}

// Keyed by the full SQL text, so each table's insert gets its own entry. The caller holds
// write_mutex_ and wraps the result in a Statement, which leaves it reset for the next use. A text
// that fails to prepare is not remembered.
sqlite3_stmt* SqliteStore::Cached(const std::string& sql) {
  auto it = cached_.find(sql);
  if (it != cached_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    SetError(sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  cached_.emplace(sql, stmt);
  return stmt;
}

std::vector<TableSchema> SqliteStore::Tables() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_;
}

// Builds the whole list aside and swaps it in under mutex_, so a concurrent Tables() sees the old
// list or the new one, not a mix. tables_ is replaced here alone, with write_mutex_ held.
bool SqliteStore::LoadTables() {
  std::vector<TableSchema> loaded;
  Statement tables(db_, sql::kStoreTables);
  if (!tables.ok()) {
    SetError("not a collector database (no qtelrec_tables)");
    return false;
  }
  while (tables.Row()) {
    TableSchema t;
    t.name = tables.ColumnText(0);
    t.table_name = tables.ColumnText(1);
    t.table_id = static_cast<uint16_t>(tables.ColumnInt(2));
    Statement columns(db_, sql::kStoreColumns);
    columns.Text(1, t.name);
    while (columns.Row()) {
      Column c;
      c.name = columns.ColumnText(0);
      c.field = columns.ColumnText(1);
      c.type = static_cast<ColumnType>(columns.ColumnInt(2));
      t.columns.push_back(std::move(c));
    }
    loaded.push_back(std::move(t));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tables_ = std::move(loaded);
  return true;
}

bool SqliteStore::BuildAggregates() {
  Statement version(db_, sql::kModelVersionNow);
  // A database at version 1 is below kModelVersion, 2, and is built once; the next open finds 2
  // and returns here.
  if (!version.Row() || version.ColumnInt(0) >= sql::kModelVersion) return true;
  // The fill and the new version number are committed together. After a failure the old version
  // still stands, so the next open starts the build again from the beginning.
  if (!Exec(sql::kBegin)) return false;
  if (!Exec(sql::BuildAggregates(tables_))) {
    Exec(sql::kRollback);
    return false;
  }
  return Exec(sql::kCommit);
}

// Brings the stored tables up to the catalogue, in one transaction. It should run before batches
// decoded with that catalogue are written, since Write sends records without a store table to
// quarantine.
bool SqliteStore::Prepare(const FormatCatalogue& catalogue) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (db_ == nullptr) return false;
  // Every name the database already uses (tables, indexes), so that a new table's takes none.
  std::set<std::string> taken;
  {
    Statement names(db_, sql::kNamesInUse);
    while (names.Row()) taken.insert(names.ColumnText(0));
  }
  if (!Exec(sql::kBegin)) return false;
  bool ok = true;
  for (const TableSchema& table : SchemaOf(catalogue, tables_, taken)) {
    if (!ok) break;
    // Matched by id, not by name. The pointer leads into tables_ and stays valid through the loop
    // because the list is reloaded only after the commit.
    const TableSchema* stored = TableOf(table.table_id);
    if (stored == nullptr) {
      Statement insert(db_, sql::kAddStoreTable);
      insert.Text(1, table.name);
      insert.Text(2, table.table_name);
      insert.Int(3, table.table_id);
      // A new table is created with all its columns, so the loop below only enters them in the
      // catalogue; for a stored table it also alters the table.
      ok = Exec(sql::CreateRecordTable(table)) && insert.Done();
    }
    // Columns of fields the stored table lacks are added; none is dropped.
    std::set<std::string> have;
    if (stored != nullptr) {
      for (const auto& c : stored->columns) have.insert(c.name);
    }
    // New columns are numbered after the stored ones: a table with columns 0 to 2 gets its next at
    // 3.
    int position = stored != nullptr ? static_cast<int>(stored->columns.size()) : 0;
    for (const auto& c : table.columns) {
      if (!ok || have.count(c.name) != 0) continue;
      if (stored != nullptr) {
        ok = Exec(sql::AddColumn(table, c));
      }
      Statement column(db_, sql::kAddStoreColumn);
      column.Text(1, table.name);
      column.Int(2, position++);
      column.Text(3, c.name);
      column.Text(4, c.field);
      column.Int(5, static_cast<int>(c.type));
      ok = ok && column.Done();
    }
  }
  if (!ok) {
    if (error().empty()) SetError(sqlite3_errmsg(db_));
    Exec(sql::kRollback);
    return false;
  }
  // The kept statements name the columns they had.
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
  // The list is reloaded only once the commit has succeeded. After a rollback tables_ still
  // describes what the database holds.
  return Exec(sql::kCommit) && LoadTables();
}

// Reads tables_ without mutex_, which is sound because callers hold write_mutex_, as does the code
// that replaces the list. The pointer is good until the next LoadTables.
const TableSchema* SqliteStore::TableOf(uint16_t table_id) const {
  for (const auto& t : tables_) {
    if (t.table_id == table_id) return &t;
  }
  return nullptr;
}

// Must run inside the caller's transaction: the row and its minute's count are two statements, and
// only a common commit keeps them in agreement.
bool SqliteStore::InsertRecord(const TableSchema& table, int64_t request_id, int64_t received_at,
                               size_t index, const ReceivedRecord& record) {
  // One statement per table; a field without a value in the record is NULL.
  sqlite3_stmt* kept = Cached(sql::InsertRecord(table));
  if (kept == nullptr) return false;
  Statement insert(kept);
  insert.Int(1, request_id);
  insert.Int(2, received_at);
  insert.Int(3, static_cast<int64_t>(index));
  insert.Blob(4, record.raw);
  // Parameters count from 1 and the first four are fixed, so column 0 is parameter 5. All start as
  // NULL, and the values present then replace them.
  for (size_t i = 0; i < table.columns.size(); ++i) insert.Null(static_cast<int>(i) + 5);
  for (const FieldValue& value : record.values.values) {
    // The field's latest column (an older one of another type keeps the rows before).
    const Column* latest =
        LatestColumn(table.columns.data(), table.columns.size(), Utf8(value.name));
    // A value whose field has no column is passed over; its bytes are still part of the raw record
    // bound above.
    if (latest != nullptr) {
      const Column& column = *latest;
      // The distance from the first column is the column's index: the third column has index 2 and
      // binds to parameter 7.
      int at = static_cast<int>(latest - table.columns.data()) + 5;
      switch (column.type) {
        case ColumnType::kText:
          insert.Text(at, Utf8(value.text));
          break;
        case ColumnType::kBytes:
          insert.Blob(at, value.bytes);
          break;
        default:
          // The other column types hold integers, which the decoded record carries as decimal
          // text.
          insert.Int(at, ParseDecimal64(value.text));
          break;
      }
    }
  }
  return insert.Done() && CountRows(table.name, received_at, 1);
}

bool SqliteStore::CountRows(const std::string& store_name, int64_t received_at, int64_t rows) {
  sqlite3_stmt* kept = Cached(sql::kCountRows);
  if (kept == nullptr) return false;
  Statement count(kept);
  count.Text(1, store_name);
  // Integer division drops the seconds: 125 / 60 * 60 is 120, so times from 120 to 179 share one
  // count.
  count.Int(2, received_at / 60 * 60);
  count.Int(3, rows);
  return count.Done();
}

// Does not add to the kept counts, so a quarantined part enters a table's totals only when it is
// moved there.
bool SqliteStore::InsertQuarantine(int64_t request_id, int64_t received_at,
                                   const QuarantinedPart& part) {
  sqlite3_stmt* kept = Cached(sql::kInsertQuarantined);
  if (kept == nullptr) return false;
  Statement insert(kept);
  insert.Int(1, request_id);
  insert.Int(2, received_at);
  insert.Int(3, static_cast<int64_t>(part.index));
  insert.Int(4, part.table_id);
  insert.Text(5, part.reason);
  insert.Blob(6, part.raw);
  return insert.Done();
}

// Stores the whole batch or none of it; an empty answer means it is committed. A failed batch can
// be sent again with the same ids.
std::string SqliteStore::Write(const Batch& batch) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (db_ == nullptr) return "the database is not open";
  if (!Exec(sql::kBegin)) return error();
  bool ok = true;
  for (const SpooledRequest& spooled : batch.requests) {
    if (!ok) break;
    const CollectionRequest& request = spooled.request;
    int64_t received_at = spooled.received_at;
    int64_t request_id = spooled.id;
    std::string machine = MachineIdOf(request.public_info.values);
    {
      sqlite3_stmt* kept = Cached(sql::kInsertRequest);
      if (kept == nullptr) {
        ok = false;
        break;
      }
      Statement insert(kept);
      insert.Int(1, request_id);
      insert.Int(2, received_at);
      insert.Int(3, request.product);
      // With no machine id the parameter stays unbound, which SQLite stores as NULL.
      if (!machine.empty()) insert.Text(4, machine);
      insert.Int(5, request.count);
      insert.Text(6, Utf8(DecodedText(request.public_info.values)));
      insert.Blob(7, request.public_info.raw);
      ok = insert.Done();
    }
    // Committed before with all its rows (a replay): nothing more to do.
    if (!ok || sqlite3_changes(db_) == 0) continue;
    // Counted under the same name that RequestsOverTime asks for. The test above has to come
    // before this insert, because sqlite3_changes reports on the latest one.
    ok = CountRows("qtelrec_requests", received_at, 1);
    if (ok && !machine.empty()) {
      sqlite3_stmt* kept = Cached(sql::kInsertMachine);
      ok = kept != nullptr;
      if (ok) {
        Statement insert(kept);
        insert.Text(1, machine);
        ok = insert.Done();
      }
    }
    for (size_t i = 0; ok && i < request.records.size(); ++i) {
      const ReceivedRecord& r = request.records[i];
      const TableSchema* table = TableOf(r.values.table_id);
      if (table != nullptr) {
        // Places count from 1, so the first record of a request is stored at place 1.
        ok = InsertRecord(*table, request_id, received_at, i + 1, r);
      } else {
        // Decoded with a formats file the store was not prepared for: kept, not lost.
        QuarantinedPart part{i + 1, r.values.table_id, "no store table for this table", r.raw};
        ok = InsertQuarantine(request_id, received_at, part);
      }
    }
    for (const auto& part : request.quarantined) {
      if (ok) ok = InsertQuarantine(request_id, received_at, part);
    }
  }
  for (const SpooledLegacy& legacy : batch.legacy) {
    if (!ok) break;
    sqlite3_stmt* kept = Cached(sql::kInsertLegacy);
    if (kept == nullptr) {
      ok = false;
      break;
    }
    Statement insert(kept);
    insert.Int(1, legacy.id);
    insert.Int(2, legacy.received_at);
    insert.Int(3, legacy.type);
    insert.Int(4, legacy.protocol);
    insert.Text(5, legacy.summary);
    insert.Blob(6, legacy.raw);
    ok = insert.Done();
  }
  return EndTransaction(ok);
}

// Commits the transaction under way when `ok`, else rolls it back; the error, or empty.
std::string SqliteStore::EndTransaction(bool ok) {
  if (!ok) {
    // Taken before the rollback, which replaces the connection's message. A failed step leaves its
    // reason only there, so it is also copied to error_ afterwards.
    std::string message = sqlite3_errmsg(db_);
    Exec(sql::kRollback);
    SetError(message);
    return message;
  }
  if (!Exec(sql::kCommit)) {
    std::string message = error();
    // A commit that fails, for instance on a busy database, can leave the transaction open;
    // without this the next batch could not begin. The message is saved first because Exec may
    // overwrite error_.
    Exec(sql::kRollback);
    return message;
  }
  return std::string();
}

// Expects the column order of the SelectRecords texts: four fixed columns, then the table's own in
// schema order. `db` is the connection of the caller's Reading.
ReadResult<std::vector<StoredRecord>> SqliteStore::RowsOf(sqlite3* db, const TableSchema& table,
                                                          const std::string& select) {
  std::vector<StoredRecord> out;
  Statement query(db, select);
  while (query.Row()) {
    StoredRecord r;
    r.request_id = query.ColumnInt(0);
    r.received_at = query.ColumnInt(1);
    int64_t index = query.ColumnInt(2);
    // Request 3, place 2 gives 3 * 65536 + 2 = 196610. Places up to 65535 stay below the first id
    // of the next request, 262144.
    r.id = r.request_id * 65536 + index;  // unique, in the order the records arrived
    r.raw = query.ColumnBlob(3);
    r.table_name = table.table_name;
    r.table_id = table.table_id;
    std::vector<std::optional<std::string>> values;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      // Result columns count from 0, so the offset is 4 here where the insert's parameters use 5.
      int at = static_cast<int>(i) + 4;
      const Column& c = table.columns[i];
      if (query.ColumnNull(at)) {
        values.emplace_back();  // a field added after this record was stored
      } else {
        // Integers go back to decimal text, the form InsertRecord parsed them from.
        values.emplace_back(c.type == ColumnType::kBytes  ? query.ColumnBlob(at)
                            : c.type == ColumnType::kText ? query.ColumnText(at)
                                                          : std::to_string(query.ColumnInt(at)));
      }
    }
    r.decoded = DecodedFromRow(table, values);
    r.values = ValuesOfRow(table, values);
    out.push_back(std::move(r));
  }
  return Answer(query, std::move(out));
}

std::string SqliteStore::Ping() {
  Reading reading(this);
  if (reading.db() == nullptr) return reading.error();
  Statement query(reading.db(), sql::kPing);
  // The rows themselves do not matter; stepping to the end is what brings a read error to light.
  while (query.Row()) {
  }
  return query.error().empty() ? std::string() : "SQLite: " + query.error();
}

// An empty name means every table. One table that cannot be read fails the whole call, so a list
// without its records is not returned.
ReadResult<std::vector<StoredRecord>> SqliteStore::Records(const std::string& table_name) {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<std::vector<StoredRecord>>::Failed(reading.error());
  std::vector<StoredRecord> out;
  // Tables() returns a copy, so the loop is not disturbed when Prepare replaces the list
  // meanwhile.
  for (const TableSchema& table : Tables()) {
    if (!table_name.empty() && table.table_name != table_name) continue;
    auto rows = RowsOf(reading.db(), table, sql::SelectRecords(table));
    if (!rows.ok()) return rows;
    for (auto& r : std::move(rows).value()) out.push_back(std::move(r));
  }
  // Each table was read on its own; sorting by id merges them, newest request first and, within a
  // request, the highest place first.
  std::sort(out.begin(), out.end(),
            [](const StoredRecord& a, const StoredRecord& b) { return a.id > b.id; });
  return out;
}

ReadResult<std::vector<StoredRecord>> SqliteStore::LatestRecords(const std::string& table_name,
                                                                 size_t limit) {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<std::vector<StoredRecord>>::Failed(reading.error());
  for (const TableSchema& table : Tables()) {
    if (table.table_name == table_name) {
      return RowsOf(reading.db(), table, sql::SelectNewestRecords(table, limit));
    }
  }
  // An unknown table name gives an empty list, not an error.
  return std::vector<StoredRecord>();
}

ReadResult<Reader::TableSeries> SqliteStore::RecordsOverTime(int64_t bucket, int64_t since) {
  TableSeries out;
  // A bucket of zero or less has no meaning and would reach the `%` and the SQL as a divisor, so
  // it yields an empty series.
  if (bucket <= 0) return out;
  for (const TableSchema& table : Tables()) {
    // No Reading is held here, because CountsOverTime borrows one for each table. Tables without
    // rows in the period are left out of the answer.
    auto series = CountsOverTime(table.name, bucket, since);
    if (!series.ok()) return ReadResult<TableSeries>::Failed(series.error());
    if (!series->empty()) out.emplace_back(table.table_name, std::move(series).value());
  }
  return out;
}

ReadResult<Reader::Series> SqliteStore::RequestsOverTime(int64_t bucket, int64_t since) {
  if (bucket <= 0) return Series();
  return CountsOverTime("qtelrec_requests", bucket, since);
}

ReadResult<Reader::Series> SqliteStore::CountsOverTime(const std::string& store_name,
                                                       int64_t bucket, int64_t since) {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<Series>::Failed(reading.error());
  Series series;
  // Whole minutes come from the kept counts; other buckets from the rows, by their time index.
  if (bucket % 60 == 0 && since % 60 == 0) {
    // A minute's count cannot be split, so both values must be multiples of 60: a bucket of 300
    // since 7200 is answered here, while a bucket of 90, or a start of 7230, needs the rows.
    Statement query(reading.db(), sql::kKeptCountsOverTime);
    query.Int(1, bucket);
    query.Int(2, bucket);
    query.Text(3, store_name);
    query.Int(4, since);
    while (query.Row()) series.push_back({query.ColumnInt(0), query.ColumnInt(1)});
    return Answer(query, std::move(series));
  }
  Statement query(reading.db(), sql::RowCountsOverTime(store_name));
  query.Int(1, bucket);
  query.Int(2, bucket);
  query.Int(3, since);
  while (query.Row()) series.push_back({query.ColumnInt(0), query.ColumnInt(1)});
  return Answer(query, std::move(series));
}

ReadResult<Reader::Counts> SqliteStore::QuarantineByReason() {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<Counts>::Failed(reading.error());
  Counts out;
  Statement query(reading.db(), sql::kQuarantineByReason);
  while (query.Row()) out.emplace_back(query.ColumnText(0), query.ColumnInt(1));
  return Answer(query, std::move(out));
}

ReadResult<std::vector<QuarantineEntry>> SqliteStore::NewestQuarantine(size_t limit) {
  return QuarantineRows(sql::SelectNewestQuarantine(limit));
}

ReadResult<int64_t> SqliteStore::MachineCount() {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<int64_t>::Failed(reading.error());
  Statement query(reading.db(), sql::kMachineCount);
  // The 0 also stands in when the step fails, but Answer then returns the error instead.
  int64_t n = query.Row() ? query.ColumnInt(0) : 0;
  return Answer(query, n);
}

ReadResult<Reader::Counts> SqliteStore::CountsByTable() {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<Counts>::Failed(reading.error());
  Counts out;
  std::map<std::string, int64_t> kept;
  // A database of an older collector, opened read only, has no kept counts: its rows are
  // counted.
  bool have_totals = false;
  {
    Statement exists(reading.db(), sql::kHasKeptCounts);
    have_totals = exists.Row();
    // Row() is false both for "no such table" and for a failed read, so the error is checked
    // before the answer is believed.
    if (!exists.error().empty()) return ReadResult<Counts>::Failed("SQLite: " + exists.error());
  }
  if (have_totals) {
    Statement totals(reading.db(), sql::kKeptTotals);
    while (totals.Row()) kept[totals.ColumnText(0)] = totals.ColumnInt(1);
    if (!totals.error().empty()) return ReadResult<Counts>::Failed("SQLite: " + totals.error());
  }
  for (const TableSchema& table : Tables()) {
    // A table without a kept count gets 0 from the map and is left out below. Other kept names,
    // such as that of the requests, are not looked up.
    int64_t n = kept[table.name];
    if (!have_totals) {
      Statement count(reading.db(), sql::CountRecords(table));
      n = count.Row() ? count.ColumnInt(0) : 0;
      if (!count.error().empty()) return ReadResult<Counts>::Failed("SQLite: " + count.error());
    }
    if (n > 0) out.emplace_back(table.table_name, n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ReadResult<std::vector<QuarantineEntry>> SqliteStore::Quarantine() {
  return QuarantineRows(sql::SelectQuarantine());
}

// The fields are read by position, so both quarantine selects must give the same seven columns in
// this order.
ReadResult<std::vector<QuarantineEntry>> SqliteStore::QuarantineRows(const std::string& select) {
  Reading reading(this);
  if (reading.db() == nullptr) {
    return ReadResult<std::vector<QuarantineEntry>>::Failed(reading.error());
  }
  std::vector<QuarantineEntry> out;
  Statement query(reading.db(), select);
  while (query.Row()) {
    QuarantineEntry e;
    e.id = query.ColumnInt(0);
    e.request_id = query.ColumnInt(1);
    e.received_at = query.ColumnInt(2);
    e.index = static_cast<size_t>(query.ColumnInt(3));
    e.table_id = static_cast<uint16_t>(query.ColumnInt(4));
    e.reason = query.ColumnText(5);
    e.raw = query.ColumnBlob(6);
    out.push_back(std::move(e));
  }
  return Answer(query, std::move(out));
}

// Inserts the records and deletes the quarantine entries in one transaction, so a part is neither
// lost nor present twice if something fails. The records keep the request id and time of the
// entry, and therefore count in the minute they first arrived.
std::string SqliteStore::MoveFromQuarantine(const std::vector<RedecodedPart>& parts) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (db_ == nullptr) return "the database is not open";
  if (!Exec(sql::kBegin)) return error();
  bool ok = true;
  for (const RedecodedPart& part : parts) {
    const QuarantineEntry& e = part.entry;
    // A part with no records skips this loop and its entry is still deleted, so callers pass only
    // entries that are meant to go.
    for (size_t i = 0; ok && i < part.records.size(); ++i) {
      const TableSchema* table = TableOf(part.records[i].values.table_id);
      // An entry at place 4 that decodes to three records fills places 4, 5 and 6. A record
      // without a store table stops the whole move, and the entries stay in quarantine.
      ok = table != nullptr &&
           InsertRecord(*table, e.request_id, e.received_at, e.index + i, part.records[i]);
    }
    sqlite3_stmt* kept = ok ? Cached(sql::kDeleteQuarantined) : nullptr;
    ok = kept != nullptr;
    if (ok) {
      Statement remove(kept);
      remove.Int(1, e.id);
      ok = remove.Done();
    }
    if (!ok) break;
  }
  return EndTransaction(ok);
}

ReadResult<std::vector<std::string>> SqliteStore::LegacySummaries() {
  Reading reading(this);
  if (reading.db() == nullptr) return ReadResult<std::vector<std::string>>::Failed(reading.error());
  std::vector<std::string> out;
  Statement query(reading.db(), sql::kLegacySummaries);
  while (query.Row()) out.push_back(query.ColumnText(0));
  return Answer(query, std::move(out));
}

}  // namespace qtelrec::collector
