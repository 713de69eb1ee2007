/*
 * Sends SQL to a ClickHouse server over HTTP and turns its TabSeparated answers into the
 * collector's records, counts and quarantine entries. Statements go out through Query, which
 * borrows a curl handle, puts the SQL in the URL and sends the rows as the body. Construction
 * creates the system tables if asked and loads the catalogue; Prepare then has to add tables and
 * columns before Write can store records of new formats. Without a cluster one database serves
 * both ways; with one, inserts go to this node's shard database and most reads go through
 * Distributed tables. The mutex guards the idle handles, the last error, the id generator and the
 * loaded catalogue, and is released before a query is sent.
 */
#include "collector/store/clickhouse/clickhouse_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "collector/store/clickhouse/clickhouse_sql.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

namespace sql = clickhouse_sql;
using sql::Escaped;
using sql::Quoted;

// A TabSeparated field back to its bytes; nullopt for "\N".
std::optional<std::string> Unescaped(std::string_view field) {
  // The test is on the whole raw field, before unescaping: a text value of backslash and N arrives
  // with its backslash doubled, so it is not taken for null.
  if (field == "\\N") return std::nullopt;
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out.push_back(field[i]);
      continue;
    }
    // An escape takes two characters of input for one of output. A letter outside the list stands
    // for itself, which covers the escaped backslash and quote.
    char c = field[++i];
    out.push_back(c == 't'   ? '\t'
                  : c == 'n' ? '\n'
                  : c == 'r' ? '\r'
                  : c == '0' ? '\0'
                  : c == 'b' ? '\b'
                  : c == 'f' ? '\f'
                             : c);
  }
  return out;
}

// Splits an answer into lines and fields first and unescapes each field after, which works because
// a tab or line feed inside a value arrives escaped. An empty answer gives no rows; an empty line
// gives one row with one empty field. "1\ta\n2\t\\N\n" gives {1, a} and {2, null}.
std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& answer) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find('\n', at);
    // A last line without its line feed still counts as a row.
    if (end == std::string::npos) end = answer.size();
    std::vector<std::optional<std::string>> row;
    std::string_view line(answer.data() + at, end - at);
    size_t from = 0;
    while (true) {
      size_t tab = line.find('\t', from);
      // With no further tab, npos as the length takes the rest of the line. A tab at the end of
      // the line therefore still yields a last, empty field.
      row.push_back(Unescaped(line.substr(from, tab == std::string_view::npos ? tab : tab - from)));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    rows.push_back(std::move(row));
    at = end + 1;
  }
  return rows;
}

// Answers past this size end the transfer (the query fails): the server's answer never takes
// more of the collector's memory than this.
constexpr size_t kMaxAnswerBytes = size_t{1} << 30;

// curl calls this for each piece of the body as it arrives. Returning a number other than the
// bytes offered makes curl stop with a write error, which Query reports like any failed transfer.
size_t OnBody(char* data, size_t size, size_t count, void* out) {
  auto* answer = static_cast<std::string*>(out);
  if (answer->size() + size * count > kMaxAnswerBytes) return 0;
  answer->append(data, size * count);
  return size * count;
}

// Null and empty text become the same here, so this suits fields where the difference does not
// matter; RowsOf passes the record columns on as optionals instead.
std::string Value(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// A time for a DateTime('UTC') column: "YYYY-MM-DD hh:mm:ss" in UTC.
std::string Time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc = {};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

}  // namespace

// Leaves the store usable or with ok_ false and the reason in error(); it does not report failure
// by itself. Trailing slashes of the URL are dropped because Query appends its own.
ClickHouseStore::ClickHouseStore(const std::string& url, const std::string& database, Mode mode,
                                 const std::string& cluster)
    : url_(url),
      database_(database),
      cluster_(cluster),
      shard_database_(database + "_shard"),
      ids_(std::random_device{}()) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  // The databases come before the tables made in them. Once a step fails, ok_ stays false and the
  // && skips the remaining queries, so the error kept is that of the first failure.
  if (mode == Mode::kCreate) {
    ok_ = Query(sql::CreateDatabase(database_)) &&
          (cluster_.empty() || Query(sql::CreateDatabase(shard_database_)));
    for (const auto& table : sql::SystemTables()) {
      ok_ = ok_ && CreateTable(table.name, table.columns, table.order_by);
    }
  } else {
    ok_ = true;
  }
  // In the other mode nothing is created, so this load is also the check that the system tables
  // exist and can be read.
  ok_ = ok_ && LoadTables();
}

// With a cluster, one name stands for two tables: the shard's own, which holds rows, and a
// Distributed one in the session's database. The shard's is made first because the second takes
// its columns from it.
bool ClickHouseStore::CreateTable(const std::string& name, const std::string& columns,
                                  const std::string& order_by) {
  if (cluster_.empty()) return Query(sql::CreateTable(Target(name), columns, order_by));
  // The rows go into this node's own table; the table of the name reads every shard's.
  return Query(sql::CreateTable(Target(name), columns, order_by)) &&
         Query(sql::CreateDistributed(name, Target(name), cluster_, shard_database_));
}

// Where rows are written and where the catalogue is kept. An empty database means the session's,
// which Query names in the URL. Record reads use From instead, whose bare name reaches the
// Distributed table on a cluster.
std::string ClickHouseStore::Target(const std::string& name) const {
  return sql::Qualified(cluster_.empty() ? std::string() : shard_database_, name);
}

std::string ClickHouseStore::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// Empty means the server answered. A store that failed to open gives its saved error without
// asking the server again.
std::string ClickHouseStore::Ping() {
  if (!ok_) return error();
  std::string answer, why;
  return Query(sql::kPing, "", &answer, &why) ? std::string() : why;
}

// Frees the idle handles; one borrowed by a running Query is not in this list, so queries must
// have ended by now.
ClickHouseStore::~ClickHouseStore() {
  for (void* handle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Runs one statement and returns whether it succeeded. `out` is set on success only. On failure
// the message goes both to `why`, which belongs to this call, and to error_, which later failures
// of any thread overwrite. It locks mutex_ itself, so a caller holding that mutex would deadlock.
bool ClickHouseStore::Query(const std::string& sql, const std::string& data, std::string* out,
                            std::string* why) {
  // A kept handle keeps its connection to the server open for the next query.
  CURL* curl = nullptr;
  {
    // The lock covers taking the handle, not the transfer, so threads can query at the same time,
    // each with a handle of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_handles_.empty()) {
      curl = static_cast<CURL*>(idle_handles_.back());
      idle_handles_.pop_back();
    }
  }
  if (curl == nullptr) curl = curl_easy_init();
  if (curl == nullptr) {
    if (why != nullptr) *why = "ClickHouse: no curl handle";
    return false;
  }
  // Reset drops the options of the last use, among them the pointers to its body and answer, which
  // no longer exist. The open connection survives a reset.
  curl_easy_reset(curl);
  // The SQL travels as a URL parameter, so its spaces, quotes and ampersands have to be
  // percent-encoded. The rows in the body need no such encoding.
  char* escaped = curl_easy_escape(curl, sql.c_str(), static_cast<int>(sql.size()));
  char* escaped_db = curl_easy_escape(curl, database_.c_str(), static_cast<int>(database_.size()));
  // The database itself is made without naming it as the session's.
  bool creating_database = sql.rfind("CREATE DATABASE", 0) == 0;
  // Naming a database that does not exist yet would make the server refuse the very statement that
  // creates it.
  std::string url = url_ + "/?query=" + escaped +
                    (creating_database ? std::string() : std::string("&database=") + escaped_db);
  curl_free(escaped);
  curl_free(escaped_db);
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // POST even when there is no data: ClickHouse treats GET requests as read-only, which would
  // refuse creates and inserts.
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `data` has to live until the transfer ends. The
  // explicit size below lets RowBinary rows contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for its timeouts, as needed when several threads make transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At most 32 handles are kept. Under a larger burst the extra ones are closed below, outside
    // the lock.
    if (idle_handles_.size() < 32) {
      idle_handles_.push_back(curl);
      curl = nullptr;
    }
  }
  if (curl != nullptr) curl_easy_cleanup(curl);
  // Both checks are needed: curl counts an HTTP error as a completed transfer, and ClickHouse puts
  // its explanation in the body. The message takes the body's first line.
  if (code != CURLE_OK || status != 200) {
    std::string message = code != CURLE_OK ? std::string("ClickHouse: ") + curl_easy_strerror(code)
                                           : "ClickHouse: HTTP " + std::to_string(status) + ": " +
                                                 answer.substr(0, answer.find('\n'));
    if (why != nullptr) *why = message;
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(message);
    return false;
  }
  if (out != nullptr) *out = std::move(answer);
  return true;
}

// Reads the catalogue into local values and swaps it in at the end under the lock, so a failed
// query leaves the previous catalogue in place and readers do not see half of a new one.
bool ClickHouseStore::LoadTables() {
  std::string tables, columns;
  if (!Query(sql::SelectStoreTables(Target("qtelrec_tables")), "", &tables) ||
      !Query(sql::SelectStoreColumns(Target("qtelrec_columns")), "", &columns)) {
    return false;
  }
  // Which tables collapse replays (an older collector made plain MergeTree tables).
  std::string engines;
  // On a cluster the session's database holds Distributed tables, so the engine that tells about
  // collapsing has to be read from the shard database. The table names are the same in both.
  if (!Query(sql::SelectEngines(cluster_.empty() ? database_ : shard_database_), "", &engines)) {
    return false;
  }
  std::set<std::string> final_tables;
  for (const auto& row : Rows(engines)) {
    if (row.size() == 2 && Value(row[1]) == "ReplacingMergeTree") final_tables.insert(Value(row[0]));
  }
  std::vector<TableSchema> loaded;
  for (const auto& row : Rows(tables)) {
    if (row.size() < 3) continue;
    TableSchema t;
    t.name = Value(row[0]);
    t.table_name = Value(row[1]);
    t.table_id = static_cast<uint16_t>(std::stoul(Value(row[2])));
    loaded.push_back(std::move(t));
  }
  for (const auto& row : Rows(columns)) {
    if (row.size() < 4) continue;
    // A column whose table is not in the list is dropped. The others keep the order of the answer,
    // which is the order RowsOf later expects a row's values in.
    for (auto& t : loaded) {
      if (t.name != Value(row[0])) continue;
      Column c;
      c.name = Value(row[1]);
      c.field = Value(row[2]);
      // The type is stored as the enum's number, so changing the value of an existing ColumnType
      // would change the meaning of columns already stored.
      c.type = static_cast<ColumnType>(std::stoi(Value(row[3])));
      t.columns.push_back(std::move(c));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tables_ = std::move(loaded);
  final_ = std::move(final_tables);
  return true;
}

// Decides whether a read of this table needs FINAL, from the engines found by LoadTables. It takes
// the mutex, so it must not be called while that is held.
std::string ClickHouseStore::From(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sql::From(name, final_.count(name) != 0);
}

// Takes no lock: the caller holds mutex_. The pointer goes into tables_ and lasts until LoadTables
// replaces it; null means the store has no such table.
const TableSchema* ClickHouseStore::TableOf(uint16_t table_id) const {
  for (const auto& t : tables_) {
    if (t.table_id == table_id) return &t;
  }
  return nullptr;
}

// Brings the store up to the catalogue: creates missing tables, adds missing columns, and notes
// each in the system tables after the change itself has succeeded. Stops at the first failure,
// with earlier tables already changed. The reload at the end makes the new tables known to Write.
bool ClickHouseStore::Prepare(const FormatCatalogue& catalogue) {
  std::vector<TableSchema> stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy, since the queries below lock the mutex themselves.
    stored = tables_;
  }
  for (const TableSchema& table : SchemaOf(catalogue, stored)) {
    const TableSchema* have = nullptr;
    // Tables are matched by id and not by name.
    for (const auto& t : stored) {
      if (t.table_id == table.table_id) have = &t;
    }
    if (have == nullptr) {
      if (!CreateTable(table.name, sql::RecordTableColumns(table), sql::kRecordTableOrder) ||
          !Query(sql::InsertTabSeparated(Target("qtelrec_tables")),
                 Escaped(table.name) + "\t" + Escaped(table.table_name) + "\t" +
                     std::to_string(table.table_id) + "\n")) {
        return false;
      }
    }
    std::set<std::string> present;
    if (have != nullptr) {
      for (const auto& c : have->columns) present.insert(c.name);
    }
    // New columns are numbered after the stored ones: with five stored, two new ones get positions
    // 5 and 6. A new table starts at 0.
    size_t position = have != nullptr ? have->columns.size() : 0;
    std::string rows;
    for (const auto& c : table.columns) {
      if (present.count(c.name) != 0) continue;
      // A new table got all its columns when it was created, so here they are just recorded. For
      // an existing one on a cluster the shard's table gets the column before the Distributed one,
      // which would otherwise offer a column its shard lacks.
      if (have != nullptr &&
          (!Query(sql::AddColumn(Target(table.name), c)) ||
           (!cluster_.empty() && !Query(sql::AddColumn(Quoted(table.name), c))))) {
        return false;
      }
      rows += Escaped(table.name) + "\t" + std::to_string(position++) + "\t" + Escaped(c.name) +
              "\t" + Escaped(c.field) + "\t" + std::to_string(static_cast<int>(c.type)) + "\n";
    }
    if (!rows.empty() &&
        !Query(sql::InsertTabSeparated(Target("qtelrec_columns")), rows)) {
      return false;
    }
  }
  return LoadTables();
}

int64_t ClickHouseStore::NewId() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The shift clears the top bit, so the id is never negative as a signed number.
  return static_cast<int64_t>(ids_() >> 1);
}

namespace {

// A quarantined part's id, the same each time its request is written.
int64_t PartId(int64_t request_id, size_t index) {
  // Mixes request id and index in the manner of SplitMix64, so neighbouring parts get unrelated
  // ids. A replayed request gives the same ids, which lets the moved marks in qtelrec_redecoded
  // still match its parts. Changing these steps would break that match for stored rows.
  uint64_t z = static_cast<uint64_t>(request_id) + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<int64_t>((z ^ (z >> 31)) >> 1);
}

}  // namespace

namespace {

// Rows in ClickHouse's RowBinary format: numbers little-endian at their width, strings as their
// length (LEB128) and bytes, a Nullable column's value after a byte telling whether it is null
// (1) or not (0), DateTime as its UInt32 seconds.
class RowBinary {
 public:
  // Writes the lowest `width` bytes, lowest first: 0x0102 at width 2 gives 02 01. A negative
  // number cast to uint64_t keeps its two's complement form, so -1 at width 2 gives FF FF.
  void Fixed(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void Time(int64_t seconds) {
    // DateTime cannot hold times before 1970 or past 32 bits of seconds; the clamp stores the
    // nearest limit instead of a wrapped value.
    Fixed(static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)), 4);
  }
  void Text(std::string_view text) {
    uint64_t n = text.size();
    // Seven bits a byte, lowest first, the high bit telling that more follow: 300 gives AC 02. The
    // loop runs at least once, so empty text still writes its zero length.
    do {
      uint8_t b = n & 0x7F;
      n >>= 7;
      bytes_.push_back(static_cast<char>(n != 0 ? b | 0x80 : b));
    } while (n != 0);
    bytes_.append(text);
  }
  void Utf8(std::u16string_view text) {
    // The buffer is reused between calls; the length needed in front is that of the UTF-8 bytes,
    // known only after conversion.
    scratch_.clear();
    platform::AppendUtf8(text, &scratch_);
    Text(scratch_);
  }
  void Null(bool null) { bytes_.push_back(null ? 1 : 0); }
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
  std::string scratch_;
};

// Bytes a number takes in RowBinary. Text and bytes columns are handled before this is asked; a
// type not listed takes eight, so a new narrower type needs its own case.
int WidthOf(ColumnType type) {
  switch (type) {
    case ColumnType::kUInt8:
      return 1;
    case ColumnType::kInt16:
      return 2;
    case ColumnType::kInt32:
      return 4;
    default:
      return 8;
  }
}

// One record table's rows of a write, and the column each of a record's values goes to.
class TableRows {
 public:
  explicit TableRows(const TableSchema* table) : table_(table) {}

  // The columns a row gives, in its order (the table's own order may differ: a column added
  // later comes last).
  std::string Columns() const { return sql::RecordRowColumns(*table_); }

  // Appends one row in the order Columns() names: request id, time, the table's columns, index,
  // raw bytes. RowBinary has no separators, so a value missing or of the wrong width would shift
  // all that follows.
  void Add(int64_t request_id, int64_t received_at, size_t index, const ReceivedRecord& record) {
    const auto& columns = table_->columns;
    cells_.assign(columns.size(), nullptr);
    const auto& values = record.values.values;
    // One slot for each field position, kept from record to record. kUnknown forces the first
    // lookup even for a field with an empty name.
    if (slots_.size() < values.size()) slots_.resize(values.size(), {std::u16string(), kUnknown});
    for (size_t i = 0; i < values.size(); ++i) {
      // Records of a table give their fields in one order: a field's column is looked up once.
      auto& [name, column] = slots_[i];
      // A record with another field at this position is looked up anew, so a changed order costs
      // time but does not put values in the wrong column.
      if (column == kUnknown || name != values[i].name) {
        // The field's latest column (an older one of another type keeps the rows before).
        const Column* latest = LatestColumn(columns.data(), columns.size(),
                                            platform::Utf16ToUtf8(values[i].name));
        name = values[i].name;
        // A field without a column is remembered as kNone and not searched for again. Its value
        // gets no cell, but the record's raw bytes are still stored.
        column = latest == nullptr ? kNone : static_cast<int>(latest - columns.data());
      }
      if (column >= 0) cells_[static_cast<size_t>(column)] = &values[i];
    }
    rows_.Fixed(static_cast<uint64_t>(request_id), 8);
    rows_.Time(received_at);
    for (size_t c = 0; c < columns.size(); ++c) {
      const FieldValue* v = cells_[c];
      // The null byte precedes each of these columns, present or not, so they all have to be
      // Nullable in the table. A null has no bytes after it.
      rows_.Null(v == nullptr);  // a column the record has no value for
      if (v == nullptr) continue;
      if (columns[c].type == ColumnType::kBytes) {
        rows_.Text(v->bytes);
      } else if (columns[c].type == ColumnType::kText) {
        rows_.Utf8(v->text);
      } else {
        // Numbers arrive as decimal text and are cut to the column's width.
        rows_.Fixed(static_cast<uint64_t>(ParseDecimal64(v->text)), WidthOf(columns[c].type));
      }
    }
    rows_.Fixed(index, 2);
    rows_.Text(record.raw);
  }

  const TableSchema& table() const { return *table_; }
  const RowBinary& rows() const { return rows_; }

 private:
  static constexpr int kUnknown = -2;
  static constexpr int kNone = -1;
  const TableSchema* table_;
  RowBinary rows_;
  std::vector<std::pair<std::u16string, int>> slots_;
  std::vector<const FieldValue*> cells_;
};

void AddQuarantined(RowBinary* rows, int64_t request_id, int64_t received_at,
                    const QuarantinedPart& part) {
  rows->Fixed(static_cast<uint64_t>(PartId(request_id, part.index)), 8);
  rows->Fixed(static_cast<uint64_t>(request_id), 8);
  rows->Time(received_at);
  rows->Fixed(part.index, 2);
  rows->Fixed(part.table_id, 2);
  rows->Text(part.reason);
  rows->Text(part.raw);
}

// These lists must keep the order in which AddQuarantined and Write append the values; the names
// here are all that ties the bytes to columns.
constexpr char kQuarantineColumns[] =
    "(id, request_id, received_at, record_index, table_id, reason, raw)";
constexpr char kRequestColumns[] =
    "(id, received_at, product, machine_id, record_count, public_info, public_info_raw)";
constexpr char kLegacyColumns[] = "(id, received_at, type, protocol, summary, raw)";

}  // namespace

bool ClickHouseStore::InsertRows(const std::string& table, const std::string& columns,
                                 const std::string& rows) {
  return Query(sql::InsertRowBinary(Target(table), columns), rows);
}

// Encodes the whole batch first, then sends one insert per table. Returns empty on success or the
// error text. The inserts are separate, so a failure can leave earlier ones stored; the batch has
// to be written again with the same ids for the rows to match.
std::string ClickHouseStore::Write(const Batch& batch) {
  std::map<uint16_t, TableRows> by_table;
  RowBinary quarantine, infos, legacy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SpooledRequest& spooled : batch.requests) {
      const CollectionRequest& request = spooled.request;
      int64_t received_at = spooled.received_at;
      int64_t request_id = spooled.id;
      for (size_t i = 0; i < request.records.size(); ++i) {
        const ReceivedRecord& r = request.records[i];
        // Records are gathered by table id, so a table gets one insert however its records are
        // spread over the requests.
        auto it = by_table.find(r.values.table_id);
        if (it == by_table.end()) {
          const TableSchema* table = TableOf(r.values.table_id);
          if (table != nullptr) it = by_table.emplace(r.values.table_id, TableRows(table)).first;
        }
        if (it != by_table.end()) {
          // Places count from 1: the first record of a request has index 1.
          it->second.Add(request_id, received_at, i + 1, r);
        } else {
          // A record whose table the store lacks is kept in the quarantine with its raw bytes, so
          // it can be moved once the table exists.
          QuarantinedPart part{i + 1, r.values.table_id, "no store table for this table", r.raw};
          AddQuarantined(&quarantine, request_id, received_at, part);
        }
      }
      for (const auto& part : request.quarantined) {
        AddQuarantined(&quarantine, request_id, received_at, part);
      }
      infos.Fixed(static_cast<uint64_t>(request_id), 8);
      infos.Time(received_at);
      infos.Fixed(request.product, 1);
      infos.Text(MachineIdOf(request.public_info.values));
      infos.Fixed(request.count, 2);
      infos.Utf8(DecodedText(request.public_info.values));
      infos.Text(request.public_info.raw);
    }
  }
  for (const SpooledLegacy& l : batch.legacy) {
    legacy.Fixed(static_cast<uint64_t>(l.id), 8);
    legacy.Time(l.received_at);
    legacy.Fixed(static_cast<uint64_t>(l.type), 2);
    legacy.Fixed(static_cast<uint64_t>(l.protocol), 2);
    legacy.Text(l.summary);
    legacy.Text(l.raw);
  }
  // The requests' own rows go last: a request listed there has all its rows stored.
  for (const auto& [id, rows] : by_table) {
    if (!InsertRows(rows.table().name, rows.Columns(), rows.rows().bytes())) return error();
  }
  if (!quarantine.empty() &&
      !InsertRows("qtelrec_quarantine", kQuarantineColumns, quarantine.bytes())) {
    return error();
  }
  if (!legacy.empty() && !InsertRows("qtelrec_legacy_reports", kLegacyColumns, legacy.bytes())) {
    return error();
  }
  if (!infos.empty() && !InsertRows("qtelrec_requests", kRequestColumns, infos.bytes())) {
    return error();
  }
  return std::string();
}

ReadResult<std::vector<std::string>> ClickHouseStore::LegacySummaries() {
  std::string answer, why;
  if (!Query(sql::SelectLegacySummaries(From("qtelrec_legacy_reports")), "", &answer, &why)) {
    return ReadResult<std::vector<std::string>>::Failed(why);
  }
  std::vector<std::string> out;
  for (const auto& row : Rows(answer)) out.push_back(Value(row[0]));
  return out;
}

// Runs a select made for this table and rebuilds its records. The four leading fields are request
// id, time, place and raw bytes, unlike the order in which rows are written.
ReadResult<std::vector<StoredRecord>> ClickHouseStore::RowsOf(const TableSchema& table,
                                                              const std::string& select) {
  std::string answer, why;
  if (!Query(select, "", &answer, &why)) {
    return ReadResult<std::vector<StoredRecord>>::Failed(why);
  }
  std::vector<StoredRecord> out;
  for (auto& row : Rows(answer)) {
    // A table of five columns needs at least nine fields; a shorter row is skipped.
    if (row.size() < 4 + table.columns.size()) continue;
    StoredRecord r;
    r.request_id = std::stoll(Value(row[0]));
    r.received_at = std::stoll(Value(row[1]));
    int64_t index = std::stoll(Value(row[2]));
    // The index takes the low 16 bits, matching its two bytes in the table: second 10 with index 3
    // gives 655363. Two requests in the same second can share such an id.
    r.id = r.received_at * 65536 + index;  // arrival order; ties broken by request id below
    r.raw = Value(row[3]);
    r.table_name = table.table_name;
    r.table_id = table.table_id;
    std::vector<std::optional<std::string>> values(row.begin() + 4, row.end());
    r.decoded = DecodedFromRow(table, values);
    r.values = ValuesOfRow(table, values);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// For records of one request and second, the id differs by the index alone, so the later place
// comes first.
bool NewestFirst(const StoredRecord& a, const StoredRecord& b) {
  return a.received_at != b.received_at ? a.received_at > b.received_at
         : a.request_id != b.request_id ? a.request_id > b.request_id
                                        : a.id > b.id;
}

}  // namespace

std::vector<TableSchema> ClickHouseStore::Tables() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_;
}

// An empty name asks for all tables. One failed table fails the whole read. Each table is queried
// separately, so the sort at the end is what merges them.
ReadResult<std::vector<StoredRecord>> ClickHouseStore::Records(const std::string& table_name) {
  std::vector<StoredRecord> out;
  for (const TableSchema& table : Tables()) {
    if (!table_name.empty() && table.table_name != table_name) continue;
    auto rows = RowsOf(table, sql::SelectRecords(table, From(table.name)));
    if (!rows.ok()) return rows;
    for (auto& r : std::move(rows).value()) out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), NewestFirst);
  return out;
}

ReadResult<std::vector<StoredRecord>> ClickHouseStore::LatestRecords(const std::string& table_name,
                                                                     size_t limit) {
  for (const TableSchema& table : Tables()) {
    if (table.table_name != table_name) continue;
    auto rows = RowsOf(table, sql::SelectNewestRecords(table, From(table.name), limit));
    if (!rows.ok()) return rows;
    std::vector<StoredRecord> sorted = std::move(rows).value();
    // The query picks which records are newest; this sort gives them the same order as Records.
    std::sort(sorted.begin(), sorted.end(), NewestFirst);
    return sorted;
  }
  return std::vector<StoredRecord>();
}

ReadResult<Reader::TableSeries> ClickHouseStore::RecordsOverTime(int64_t bucket, int64_t since) {
  TableSeries out;
  // A bucket of zero or less cannot divide time, so it gives an empty result without a query.
  if (bucket <= 0) return out;
  for (const TableSchema& table : Tables()) {
    auto series = CountsOverTime(table.name, bucket, since);
    if (!series.ok()) return ReadResult<TableSeries>::Failed(series.error());
    if (!series->empty()) out.emplace_back(table.table_name, std::move(series).value());
  }
  return out;
}

ReadResult<Reader::Series> ClickHouseStore::RequestsOverTime(int64_t bucket, int64_t since) {
  if (bucket <= 0) return Series();
  return CountsOverTime("qtelrec_requests", bucket, since);
}

ReadResult<Reader::Series> ClickHouseStore::CountsOverTime(const std::string& table,
                                                           int64_t bucket, int64_t since) {
  std::string answer, why;
  if (!Query(sql::CountsOverTime(From(table), bucket, since), "", &answer, &why)) {
    return ReadResult<Series>::Failed(why);
  }
  Series series;
  for (const auto& row : Rows(answer)) {
    if (row.size() == 2) series.push_back({std::stoll(Value(row[0])), std::stoll(Value(row[1]))});
  }
  return series;
}

ReadResult<Reader::Counts> ClickHouseStore::QuarantineByReason() {
  std::string answer, why;
  if (!Query(sql::QuarantineByReason(From("qtelrec_quarantine"), From("qtelrec_redecoded"),
                                     !cluster_.empty()),
             "", &answer, &why)) {
    return ReadResult<Counts>::Failed(why);
  }
  Counts out;
  for (const auto& row : Rows(answer)) {
    if (row.size() == 2) out.emplace_back(Value(row[0]), std::stoll(Value(row[1])));
  }
  return out;
}

ReadResult<int64_t> ClickHouseStore::MachineCount() {
  std::string answer, why;
  if (!Query(sql::MachineCount(From("qtelrec_requests")), "", &answer, &why)) {
    return ReadResult<int64_t>::Failed(why);
  }
  // stoll stops at the line feed, so "42\n" reads as 42.
  return int64_t{answer.empty() ? 0 : std::stoll(answer)};
}

ReadResult<Reader::Counts> ClickHouseStore::CountsByTable() {
  Counts out;
  for (const auto& table : Tables()) {
    std::string answer, why;
    if (!Query(sql::CountRecords(From(table.name)), "", &answer, &why)) {
      return ReadResult<Counts>::Failed(why);
    }
    int64_t n = std::stoll(answer.empty() ? "0" : answer);
    // Tables without records are left out.
    if (n > 0) out.emplace_back(table.table_name, n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ReadResult<std::vector<QuarantineEntry>> ClickHouseStore::Quarantine() {
  return QuarantineRows(
      sql::SelectQuarantine(From("qtelrec_quarantine"), From("qtelrec_redecoded"), !cluster_.empty()));
}

ReadResult<std::vector<QuarantineEntry>> ClickHouseStore::NewestQuarantine(size_t limit) {
  return QuarantineRows(sql::SelectNewestQuarantine(From("qtelrec_quarantine"),
                                                    From("qtelrec_redecoded"), !cluster_.empty(),
                                                    limit));
}

ReadResult<std::vector<QuarantineEntry>> ClickHouseStore::QuarantineRows(const std::string& select) {
  std::string answer, why;
  if (!Query(select, "", &answer, &why)) {
    return ReadResult<std::vector<QuarantineEntry>>::Failed(why);
  }
  std::vector<QuarantineEntry> out;
  for (const auto& row : Rows(answer)) {
    // The fields are taken by place, so the select has to give these seven in this order.
    if (row.size() < 7) continue;
    QuarantineEntry e;
    e.id = std::stoll(Value(row[0]));
    e.request_id = std::stoll(Value(row[1]));
    e.received_at = std::stoll(Value(row[2]));
    e.index = static_cast<size_t>(std::stoul(Value(row[3])));
    e.table_id = static_cast<uint16_t>(std::stoul(Value(row[4])));
    e.reason = Value(row[5]);
    e.raw = Value(row[6]);
    out.push_back(std::move(e));
  }
  return out;
}

// Moves parts that now decode into the record tables. The quarantine rows are not deleted: a mark
// in qtelrec_redecoded is what makes the quarantine reads leave them out.
std::string ClickHouseStore::MoveFromQuarantine(const std::vector<RedecodedPart>& parts) {
  // The records first, one insert per table; then the parts marked moved: a part marked has
  // all its records stored (a retry after a failure stores them again, collapsed by the
  // tables' key).
  std::map<uint16_t, TableRows> by_table;
  std::string moved;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RedecodedPart& part : parts) {
      const QuarantineEntry& e = part.entry;
      for (size_t i = 0; i < part.records.size(); ++i) {
        uint16_t id = part.records[i].values.table_id;
        auto it = by_table.find(id);
        if (it == by_table.end()) {
          const TableSchema* table = TableOf(id);
          // Leaves before any insert has been sent, so one unknown table means nothing of the call
          // is stored.
          if (table == nullptr) return "no store table for table id " + std::to_string(id);
          it = by_table.emplace(id, TableRows(table)).first;
        }
        // Records of one part take consecutive places from the part's own: a part at index 4 with
        // three records fills 4, 5 and 6.
        it->second.Add(e.request_id, e.received_at, e.index + i, part.records[i]);
      }
      moved += std::to_string(e.id) + "\t" + Time(e.received_at) + "\n";
    }
  }
  std::string why;
  for (const auto& [id, rows] : by_table) {
    if (!InsertRows(rows.table().name, rows.Columns(), rows.rows().bytes())) return error();
  }
  if (!Query(sql::InsertTabSeparated(Target("qtelrec_redecoded")), moved, nullptr, &why)) {
    return why;
  }
  return std::string();
}

}  // namespace qtelrec::collector
