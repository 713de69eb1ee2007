#include "collector/store/sqlite/sqlite_store.h"

#include <algorithm>
#include <set>

#include "env/text.h"
#include "format/record_buffer.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

constexpr char kSystemTables[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS qtelrec_requests ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, product INTEGER NOT NULL,"
    "  machine_id TEXT, record_count INTEGER NOT NULL, public_info TEXT NOT NULL,"
    "  public_info_raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_quarantine ("
    "  id INTEGER PRIMARY KEY, request_id INTEGER NOT NULL, received_at INTEGER NOT NULL,"
    "  record_index INTEGER NOT NULL, table_id INTEGER NOT NULL, reason TEXT NOT NULL,"
    "  raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_legacy_reports ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, type INTEGER NOT NULL,"
    "  protocol INTEGER NOT NULL, summary TEXT NOT NULL, raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_tables ("
    "  store_name TEXT PRIMARY KEY, table_name TEXT NOT NULL, table_id INTEGER NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS qtelrec_columns ("
    "  store_name TEXT NOT NULL, position INTEGER NOT NULL, column_name TEXT NOT NULL,"
    "  field_name TEXT NOT NULL, type INTEGER NOT NULL, PRIMARY KEY(store_name, column_name));";

// An identifier quoted for SQL (the store's names are plain identifiers already; quoting keeps
// every name a name).
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const char* SqlType(ColumnType type) {
  switch (type) {
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBytes:
      return "BLOB";
    default:
      return "INTEGER";
  }
}

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }
  bool ok() const { return stmt_ != nullptr; }
  void Text(int at, const std::string& text) {
    sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Blob(int at, const std::string& bytes) {
    sqlite3_bind_blob(stmt_, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void Int(int at, int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
  bool Done() { return sqlite3_step(stmt_) == SQLITE_DONE; }
  bool Row() { return sqlite3_step(stmt_) == SQLITE_ROW; }
  std::string ColumnText(int at) const {
    const unsigned char* text = sqlite3_column_text(stmt_, at);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, at)))
                           : std::string();
  }
  std::string ColumnBlob(int at) const {
    const void* data = sqlite3_column_blob(stmt_, at);
    return data != nullptr ? std::string(static_cast<const char*>(data),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, at)))
                           : std::string();
  }
  int64_t ColumnInt(int at) const { return sqlite3_column_int64(stmt_, at); }
  bool ColumnNull(int at) const { return sqlite3_column_type(stmt_, at) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SqliteStore::SqliteStore(const std::string& path, Mode mode) {
  int flags =
      mode == Mode::kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the database";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 5000);
  if ((mode == Mode::kCreate && !Exec(kSystemTables)) || !LoadTables()) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

bool SqliteStore::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = message != nullptr ? message : "SQLite error";
  sqlite3_free(message);
  return false;
}

bool SqliteStore::LoadTables() {
  tables_.clear();
  Statement tables(db_, "SELECT store_name, table_name, table_id FROM qtelrec_tables");
  if (!tables.ok()) {
    error_ = "not a collector database (no qtelrec_tables)";
    return false;
  }
  while (tables.Row()) {
    TableSchema t;
    t.name = tables.ColumnText(0);
    t.table_name = tables.ColumnText(1);
    t.table_id = static_cast<uint16_t>(tables.ColumnInt(2));
    Statement columns(db_,
                      "SELECT column_name, field_name, type FROM qtelrec_columns "
                      "WHERE store_name = ? ORDER BY position");
    columns.Text(1, t.name);
    while (columns.Row()) {
      Column c;
      c.name = columns.ColumnText(0);
      c.field = columns.ColumnText(1);
      c.type = static_cast<ColumnType>(columns.ColumnInt(2));
      t.columns.push_back(std::move(c));
    }
    tables_.push_back(std::move(t));
  }
  return true;
}

bool SqliteStore::Prepare(const FormatCatalogue& catalogue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  std::map<uint16_t, std::string> known;
  for (const auto& t : tables_) known[t.table_id] = t.name;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const TableSchema& table : SchemaOf(catalogue, known)) {
    if (!ok) break;
    const TableSchema* stored = TableOf(table.table_id);
    if (stored == nullptr) {
      std::string sql = "CREATE TABLE " + Quoted(table.name) +
                        " (request_id INTEGER NOT NULL, received_at INTEGER NOT NULL";
      for (const auto& c : table.columns) sql += ", " + Quoted(c.name) + " " + SqlType(c.type);
      sql += ", qtelrec_index INTEGER NOT NULL, qtelrec_raw BLOB NOT NULL);";
      sql += "CREATE INDEX " + Quoted(table.name + "_by_time") + " ON " + Quoted(table.name) +
             "(received_at);";
      Statement insert(db_,
                       "INSERT INTO qtelrec_tables(store_name, table_name, table_id) "
                       "VALUES(?, ?, ?)");
      insert.Text(1, table.name);
      insert.Text(2, table.table_name);
      insert.Int(3, table.table_id);
      ok = Exec(sql) && insert.Done();
    }
    // Columns of fields the stored table lacks are added; none is dropped.
    std::set<std::string> have;
    if (stored != nullptr) {
      for (const auto& c : stored->columns) have.insert(c.name);
    }
    int position = stored != nullptr ? static_cast<int>(stored->columns.size()) : 0;
    for (const auto& c : table.columns) {
      if (!ok || have.count(c.name) != 0) continue;
      if (stored != nullptr) {
        ok = Exec("ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + Quoted(c.name) + " " +
                  SqlType(c.type));
      }
      Statement column(db_,
                       "INSERT INTO qtelrec_columns(store_name, position, column_name, field_name, "
                       "type) VALUES(?, ?, ?, ?, ?)");
      column.Text(1, table.name);
      column.Int(2, position++);
      column.Text(3, c.name);
      column.Text(4, c.field);
      column.Int(5, static_cast<int>(c.type));
      ok = ok && column.Done();
    }
  }
  if (!ok) {
    if (error_.empty()) error_ = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT") && LoadTables();
}

const TableSchema* SqliteStore::TableOf(uint16_t table_id) const {
  for (const auto& t : tables_) {
    if (t.table_id == table_id) return &t;
  }
  return nullptr;
}

bool SqliteStore::InsertRecord(const TableSchema& table, int64_t request_id, int64_t received_at,
                               size_t index, const ReceivedRecord& record) {
  // The values come in field order; a field the stored table lacks is left out.
  std::string names = "request_id, received_at, qtelrec_index, qtelrec_raw";
  std::string marks = "?, ?, ?, ?";
  std::vector<const Column*> columns;
  for (const auto& value : record.values.values) {
    const Column* column = nullptr;
    std::string field = Utf8(value.name);
    for (const auto& c : table.columns) {
      if (c.field == field) column = &c;
    }
    columns.push_back(column);
    if (column == nullptr) continue;
    names += ", " + Quoted(column->name);
    marks += ", ?";
  }
  Statement insert(db_,
                   "INSERT INTO " + Quoted(table.name) + "(" + names + ") VALUES(" + marks + ")");
  insert.Int(1, request_id);
  insert.Int(2, received_at);
  insert.Int(3, static_cast<int64_t>(index));
  insert.Blob(4, record.raw);
  int at = 5;
  for (size_t i = 0; i < record.values.values.size(); ++i) {
    const Column* column = columns[i];
    if (column == nullptr) continue;
    const FieldValue& value = record.values.values[i];
    switch (column->type) {
      case ColumnType::kText:
        insert.Text(at++, Utf8(value.text));
        break;
      case ColumnType::kBytes:
        insert.Blob(at++, value.bytes);
        break;
      default:
        insert.Int(at++, ParseDecimal64(value.text));
        break;
    }
  }
  return insert.ok() && insert.Done();
}

bool SqliteStore::InsertQuarantine(int64_t request_id, int64_t received_at,
                                   const QuarantinedPart& part) {
  Statement insert(db_,
                   "INSERT INTO qtelrec_quarantine(request_id, received_at, record_index, "
                   "table_id, reason, raw) VALUES(?, ?, ?, ?, ?, ?)");
  insert.Int(1, request_id);
  insert.Int(2, received_at);
  insert.Int(3, static_cast<int64_t>(part.index));
  insert.Int(4, part.table_id);
  insert.Text(5, part.reason);
  insert.Blob(6, part.raw);
  return insert.Done();
}

std::vector<int64_t> SqliteStore::AddAll(const std::vector<Incoming>& requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  if (db_ == nullptr || !Exec("BEGIN IMMEDIATE")) return ids;
  bool ok = true;
  for (const Incoming& incoming : requests) {
    if (!ok) break;
    const CollectionRequest& request = *incoming.request;
    int64_t received_at = incoming.received_at;
    int64_t request_id = -1;
    {
      Statement insert(db_,
                       "INSERT INTO qtelrec_requests(received_at, product, machine_id, "
                       "record_count, public_info, public_info_raw) VALUES(?, ?, ?, ?, ?, ?)");
      insert.Int(1, received_at);
      insert.Int(2, request.product);
      std::string machine = MachineIdOf(request.public_info.values);
      if (!machine.empty()) insert.Text(3, machine);
      insert.Int(4, request.count);
      insert.Text(5, Utf8(DecodedText(request.public_info.values)));
      insert.Blob(6, request.public_info.raw);
      ok = insert.Done();
      request_id = sqlite3_last_insert_rowid(db_);
    }
    for (size_t i = 0; ok && i < request.records.size(); ++i) {
      const ReceivedRecord& r = request.records[i];
      const TableSchema* table = TableOf(r.values.table_id);
      if (table != nullptr) {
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
    ids.push_back(request_id);
  }
  if (!ok) {
    error_ = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return {};
  }
  if (!Exec("COMMIT")) {
    Exec("ROLLBACK");
    return {};
  }
  return ids;
}

std::vector<StoredRecord> SqliteStore::RowsOf(const TableSchema& table, const std::string& tail) {
  std::vector<StoredRecord> out;
  std::string sql = "SELECT request_id, received_at, qtelrec_index, qtelrec_raw";
  for (const auto& c : table.columns) sql += ", " + Quoted(c.name);
  Statement query(db_, sql + " FROM " + Quoted(table.name) + tail);
  while (query.Row()) {
    StoredRecord r;
    r.request_id = query.ColumnInt(0);
    r.received_at = query.ColumnInt(1);
    int64_t index = query.ColumnInt(2);
    r.id = r.request_id * 65536 + index;  // unique, in the order the records arrived
    r.raw = query.ColumnBlob(3);
    r.table_name = table.table_name;
    r.table_id = table.table_id;
    std::vector<std::optional<std::string>> values;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      int at = static_cast<int>(i) + 4;
      const Column& c = table.columns[i];
      if (query.ColumnNull(at)) {
        values.emplace_back();  // a field added after this record was stored
      } else {
        values.emplace_back(c.type == ColumnType::kBytes  ? query.ColumnBlob(at)
                            : c.type == ColumnType::kText ? query.ColumnText(at)
                                                          : std::to_string(query.ColumnInt(at)));
      }
    }
    r.decoded = DecodedFromRow(table, values);
    r.values = ValuesOfRow(table, values);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<StoredRecord> SqliteStore::Records(const std::string& table_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredRecord> out;
  if (db_ == nullptr) return out;
  for (const TableSchema& table : tables_) {
    if (!table_name.empty() && table.table_name != table_name) continue;
    for (auto& r : RowsOf(table, "")) out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const StoredRecord& a, const StoredRecord& b) { return a.id > b.id; });
  return out;
}

std::vector<StoredRecord> SqliteStore::LatestRecords(const std::string& table_name, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TableSchema& table : tables_) {
    if (db_ != nullptr && table.table_name == table_name) {
      return RowsOf(table,
                    " ORDER BY request_id DESC, qtelrec_index DESC LIMIT " + std::to_string(limit));
    }
  }
  return {};
}

std::vector<std::pair<std::string, Store::Series>> SqliteStore::RecordsOverTime(int64_t bucket,
                                                                                int64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, Series>> out;
  if (db_ == nullptr || bucket <= 0) return out;
  for (const TableSchema& table : tables_) {
    Series series = CountsOverTime(table.name, bucket, since);
    if (!series.empty()) out.emplace_back(table.table_name, std::move(series));
  }
  return out;
}

Store::Series SqliteStore::RequestsOverTime(int64_t bucket, int64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr || bucket <= 0) return {};
  return CountsOverTime("qtelrec_requests", bucket, since);
}

Store::Series SqliteStore::CountsOverTime(const std::string& table, int64_t bucket, int64_t since) {
  Statement query(db_, "SELECT received_at / ? * ?, COUNT(*) FROM " + Quoted(table) +
                           " WHERE received_at >= ? GROUP BY 1 ORDER BY 1");
  query.Int(1, bucket);
  query.Int(2, bucket);
  query.Int(3, since);
  Series series;
  while (query.Row()) series.push_back({query.ColumnInt(0), query.ColumnInt(1)});
  return series;
}

std::vector<std::pair<std::string, int64_t>> SqliteStore::QuarantineByReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, int64_t>> out;
  if (db_ == nullptr) return out;
  Statement query(
      db_, "SELECT reason, COUNT(*) FROM qtelrec_quarantine GROUP BY reason ORDER BY 2 DESC");
  while (query.Row()) out.emplace_back(query.ColumnText(0), query.ColumnInt(1));
  return out;
}

std::vector<QuarantineEntry> SqliteStore::NewestQuarantine(size_t limit) {
  return QuarantineRows(" LIMIT " + std::to_string(limit));
}

int64_t SqliteStore::MachineCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement query(db_, "SELECT COUNT(DISTINCT machine_id) FROM qtelrec_requests");
  return query.Row() ? query.ColumnInt(0) : 0;
}

std::vector<std::pair<std::string, int64_t>> SqliteStore::CountsByTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, int64_t>> out;
  if (db_ == nullptr) return out;
  for (const TableSchema& table : tables_) {
    Statement count(db_, "SELECT COUNT(*) FROM " + Quoted(table.name));
    if (count.Row() && count.ColumnInt(0) > 0)
      out.emplace_back(table.table_name, count.ColumnInt(0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<QuarantineEntry> SqliteStore::Quarantine() { return QuarantineRows(""); }

std::vector<QuarantineEntry> SqliteStore::QuarantineRows(const std::string& limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QuarantineEntry> out;
  if (db_ == nullptr) return out;
  Statement query(db_,
                  "SELECT id, request_id, received_at, record_index, table_id, reason, raw "
                  "FROM qtelrec_quarantine ORDER BY id DESC" +
                      limit);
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
  return out;
}

int64_t SqliteStore::Redecode(const FormatCatalogue& catalogue) {
  std::vector<QuarantineEntry> entries = Quarantine();
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr || !Exec("BEGIN IMMEDIATE")) return -1;
  int64_t moved = 0;
  bool ok = true;
  for (const auto& e : entries) {
    std::vector<ReceivedRecord> records;
    std::string reason;
    if (!SplitRecords(catalogue, e.raw, &records, &reason)) continue;
    bool all_known = std::all_of(records.begin(), records.end(), [&](const ReceivedRecord& r) {
      return TableOf(r.values.table_id) != nullptr;
    });
    if (!all_known) continue;
    for (size_t i = 0; ok && i < records.size(); ++i) {
      ok = InsertRecord(*TableOf(records[i].values.table_id), e.request_id, e.received_at,
                        e.index + i, records[i]);
    }
    Statement remove(db_, "DELETE FROM qtelrec_quarantine WHERE id = ?");
    remove.Int(1, e.id);
    ok = ok && remove.Done();
    if (!ok) break;
    ++moved;
  }
  if (!ok) {
    error_ = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return -1;
  }
  return Exec("COMMIT") ? moved : -1;
}

int64_t SqliteStore::AddLegacy(int type, int protocol, const std::string& summary,
                               const std::string& raw, int64_t received_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return -1;
  Statement insert(db_,
                   "INSERT INTO qtelrec_legacy_reports(received_at, type, protocol, summary, raw) "
                   "VALUES(?, ?, ?, ?, ?)");
  insert.Int(1, received_at);
  insert.Int(2, type);
  insert.Int(3, protocol);
  insert.Text(4, summary);
  insert.Blob(5, raw);
  if (!insert.Done()) {
    error_ = sqlite3_errmsg(db_);
    return -1;
  }
  return sqlite3_last_insert_rowid(db_);
}

std::vector<std::string> SqliteStore::LegacySummaries() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  if (db_ == nullptr) return out;
  Statement query(db_, "SELECT summary FROM qtelrec_legacy_reports ORDER BY id DESC");
  while (query.Row()) out.push_back(query.ColumnText(0));
  return out;
}

}  // namespace qtelrec::collector
