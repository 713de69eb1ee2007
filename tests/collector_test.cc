// The reference collector's protocol: the checks and split of collection requests, and its
// answers to any body.
#include "collector/ingest/protocol.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "collector/store/clickhouse/clickhouse_store.h"
#include "collector/ingest/dispatcher.h"
#include "collector/ingest/spool.h"
#include "collector/observe/request_log.h"
#include "collector/store/redecode.h"
#include "collector/store/sqlite/sqlite_store.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/clickhouse_server.h"
#include "support/read_result.h"
#include "support/test_root.h"

namespace qtelrec::collector {
namespace {

FormatCatalogue Catalogue() {
  FormatCatalogue c;
  c.ParseText(u"pub:1 type:byte\rt:5 n:int s:string\r");
  return c;
}

// A request as the module builds it.
std::string Request(const std::vector<std::string>& records, int count_delta = 0) {
  std::string body(10, '\0');
  for (const auto& r : records) body += r;
  size_t n = body.size();
  body[0] = static_cast<char>(n & 0xFF);
  body[1] = static_cast<char>((n >> 8) & 0xFF);
  body[2] = 2;
  body[3] = 4;
  int count = static_cast<int>(records.size()) + count_delta;
  body[4] = static_cast<char>(count & 0xFF);
  body[5] = static_cast<char>(count >> 8);
  uint32_t crc = platform::Crc32(body.data() + 10, n - 10);
  for (int i = 0; i < 4; ++i) body[6 + i] = static_cast<char>(crc >> (8 * i));
  return body;
}

std::string TRecord(int n) {
  FormatCatalogue c = Catalogue();
  RecordBuffer r;
  r.SetCatalogue(&c);
  r.SetTableName(u"t");
  r.AddNumber(u"n", n);
  r.AddText(u"s", u"x&y");
  EXPECT_TRUE(r.Encode());
  return std::string(reinterpret_cast<const char*>(r.EncodedData()), r.EncodedSize());
}

const std::string kPub("\x01\x00\x07", 3);

// Writes one request as the spool's writer would: its id, or -1 with the store's message.
int64_t WriteOne(Store* store, const CollectionRequest& request, int64_t received_at) {
  Batch batch;
  batch.requests.push_back({store->NewId(), received_at, request});
  std::string error = store->Write(batch);
  EXPECT_EQ(error, "");
  return error.empty() ? batch.requests[0].id : -1;
}

TEST(CollectorProtocolTest, SplitsAWellFormedRequest) {
  FormatCatalogue catalogue = Catalogue();
  CollectionRequest request;
  Refusal error = Refusal::kNone;
  ASSERT_TRUE(
      ParseCollectionRequest(catalogue, Request({kPub, TRecord(1), TRecord(2)}), &request, &error))
      << error;
  EXPECT_EQ(request.product, 4);
  EXPECT_EQ(request.count, 3);
  EXPECT_EQ(request.public_info.raw, kPub);
  ASSERT_EQ(request.records.size(), 2u);
  EXPECT_EQ(request.records[1].raw, TRecord(2));
  EXPECT_EQ(DecodedText(request.records[0].values), u"t:5&n=1&s=x&y");
}

TEST(CollectorProtocolTest, MalformedRequestsAreRefused) {
  FormatCatalogue catalogue = Catalogue();
  std::string good = Request({kPub, TRecord(1)});
  std::string bad_length = good, bad_format = good, bad_crc = good;
  bad_length[0] = static_cast<char>(bad_length[0] + 1);
  bad_format[2] = 1;
  bad_crc[6] = static_cast<char>(bad_crc[6] ^ 1);
  struct Case {
    const char* what;
    std::string body;
    Refusal why;
  } cases[] = {
      {"empty", "", Refusal::kShorterThanHeader},
      {"header only", Request({}), Refusal::kNoPublicInfo},
      {"length", bad_length, Refusal::kLengthField},
      {"format", bad_format, Refusal::kUnknownFormat},
      {"crc", bad_crc, Refusal::kCrc},
      {"count", Request({kPub, TRecord(1)}, 1), Refusal::kRecordCount},
      {"count below the records", Request({kPub, TRecord(1), TRecord(2)}, -1),
       Refusal::kRecordCount},
      {"no room for a quarantined part", Request({kPub, std::string("\x63\x00", 2)}, -1),
       Refusal::kRecordCount},
      {"public information that does not decode", Request({std::string("\x63\x00", 2)}),
       Refusal::kPublicInfoDoesNotDecode},
  };
  for (const auto& c : cases) {
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    EXPECT_FALSE(ParseCollectionRequest(catalogue, c.body, &request, &error)) << c.what;
    EXPECT_EQ(error, c.why) << c.what;
  }
}

// A legacy report is checked as the module seals it: its size field against its size, its
// CRC-32, and the one size of its type (77 bytes for type 1, 76 for types 2 and 3).
TEST(CollectorProtocolTest, LegacyReportsOfTheWrongSizeForTheirTypeAreRefused) {
  // A report of `size` bytes whose size field says `field` (0: its size), its CRC-32 right.
  auto report = [](uint16_t type, size_t size, uint32_t field) {
    std::string body(size, '\0');
    if (field == 0) field = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) body[static_cast<size_t>(i)] = static_cast<char>(field >> (8 * i));
    body[8] = 1;
    body[10] = static_cast<char>(type);
    uint32_t crc = platform::Crc32(body.data() + 10, size - 10);
    for (int i = 0; i < 4; ++i)
      body[4 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return body;
  };
  struct Case {
    uint16_t type;
    size_t size;
    uint32_t field;
    const char* refused;  // the reason, or null when accepted
  } cases[] = {
      {1, 77, 0, nullptr},
      {2, 76, 0, nullptr},
      {3, 76, 0, nullptr},
      {1, 76, 0, "size does not match the report's type"},
      {2, 77, 0, "size does not match the report's type"},
      {3, 77, 0, "size does not match the report's type"},
      {4, 76, 0, "unknown legacy report type"},
      {0, 77, 0, "unknown legacy report type"},
      // The size field differs from the size, every other rule kept.
      {2, 76, 77, "size field does not match the body"},
      {1, 77, 76, "size field does not match the body"},
      {2, 76, 0x10000 + 76, "size field does not match the body"},
      {1, 77, 0x01000000 + 77, "size field does not match the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.size) + " bytes, field " +
                 std::to_string(c.field));
    int type = 0, protocol = 0;
    Refusal error = Refusal::kNone;
    EXPECT_EQ(CheckLegacyReport(report(c.type, c.size, c.field), &type, &protocol, &error),
              c.refused == nullptr);
    EXPECT_STREQ(RefusalText(error), c.refused == nullptr ? "" : c.refused);
  }
}

// Whatever the body, a parse either refuses it with a reason or gives what it promises: the
// body split whole into the public-information record, the records and at most one quarantined
// rest, each record decoding again from its own bytes, and a count that agrees.
TEST(CollectorProtocolTest, AnyBodyIsAnsweredWithoutACrash) {
  FormatCatalogue catalogue = Catalogue();
  std::mt19937 rng(5);
  std::string valid = Request({kPub, TRecord(1), TRecord(2)});
  int accepted = 0, quarantined = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body = valid;
    if (i % 3 == 0) {
      body.resize(rng() % 64);
      for (auto& c : body) c = static_cast<char>(rng());
    } else {
      body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
      if (i % 5 == 0) body.resize(rng() % body.size());
    }
    // Fix up the header now and then, so that the records themselves are exercised: with the
    // count of one record, or of the three the body began with.
    if (i % 2 == 0 && body.size() >= 10) {
      std::vector<std::string> parts = {body.substr(10)};
      body = Request(parts, i % 4 == 0 ? 2 : 0);
    }
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    bool ok = ParseCollectionRequest(catalogue, body, &request, &error);
    ASSERT_EQ(ok, error == Refusal::kNone) << i << ": " << error;
    if (!ok) continue;
    ++accepted;
    std::string joined = body.substr(0, 10) + request.public_info.raw;
    std::vector<const ReceivedRecord*> received = {&request.public_info};
    for (const auto& r : request.records) {
      joined += r.raw;
      received.push_back(&r);
    }
    ASSERT_LE(request.quarantined.size(), 1u) << i;
    for (const auto& q : request.quarantined) {
      ++quarantined;
      joined += q.raw;
      EXPECT_EQ(q.index, received.size()) << i;
      EXPECT_FALSE(q.raw.empty()) << i;
      EXPECT_FALSE(q.reason.empty()) << i;
    }
    ASSERT_EQ(joined, body) << i;
    EXPECT_EQ(request.count, static_cast<uint8_t>(body[4]) | (static_cast<uint8_t>(body[5]) << 8));
    if (request.quarantined.empty()) {
      EXPECT_EQ(received.size(), request.count) << i;
    } else {
      EXPECT_LT(received.size(), request.count) << i;
    }
    for (const ReceivedRecord* r : received) {
      FieldValueList again;
      ASSERT_TRUE(DecodeRecord(catalogue, reinterpret_cast<const uint8_t*>(r->raw.data()),
                               r->raw.size(), &again))
          << i;
      EXPECT_EQ(DecodedText(again), DecodedText(r->values)) << i;
    }
  }
  // Both outcomes of a sound frame were met, not only refusals.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(quarantined, 10);
}

TEST(CollectorProtocolTest, RepliesCarryLengthFormatAndCrc) {
  std::string reply = BuildReply(AcceptedText(1700000000));
  ASSERT_GT(reply.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8), reply.size());
  EXPECT_EQ(reply[2], 2);
  EXPECT_EQ(reply.substr(7), "[common]\r\nresult=1\r\ntime=1700000000\r\n");
}

// A sound frame is accepted: a record that does not decode, or names a table the formats file
// lacks, goes to quarantine with the rest of the request (which cannot be split without its
// format); the records before it stay.
TEST(CollectorProtocolTest, ABadRecordIsQuarantinedWithTheRestAndTheOthersKept) {
  FormatCatalogue catalogue = Catalogue();
  struct Case {
    const char* what;
    std::vector<std::string> records;
    size_t kept;
    uint16_t table_id;
    const char* reason;
  } cases[] = {
      {"unknown table",
       {kPub, TRecord(1), std::string("\x63\x00", 2), TRecord(2)},
       1,
       99,
       "table 99 is not in the formats file"},
      {"cut record", {kPub, TRecord(1).substr(0, 5)}, 0, 5, "a record of table 5 does not decode"},
      {"one byte",
       {kPub, TRecord(7), std::string("\x05", 1)},
       1,
       0,
       "table 0 is not in the formats file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = Request(c.records);
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    ASSERT_TRUE(ParseCollectionRequest(catalogue, body, &request, &error)) << error;
    EXPECT_EQ(request.records.size(), c.kept);
    ASSERT_EQ(request.quarantined.size(), 1u);
    const QuarantinedPart& part = request.quarantined[0];
    EXPECT_EQ(part.index, c.kept + 1);
    EXPECT_EQ(part.table_id, c.table_id);
    EXPECT_EQ(part.reason, c.reason);
    std::string rest;
    for (size_t i = c.kept + 1; i < c.records.size(); ++i) rest += c.records[i];
    EXPECT_EQ(part.raw, rest);
  }
}

std::string Body(const FormatCatalogue& catalogue, const std::u16string& table,
                 const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  RecordBuffer r;
  r.SetCatalogue(&catalogue);
  r.SetTableName(table);
  for (const auto& [name, value] : values) r.AddText(name, value);
  EXPECT_TRUE(r.Encode());
  return std::string(reinterpret_cast<const char*>(r.EncodedData()), r.EncodedSize());
}

// The store under test: SQLite in a file of the test's root, or ClickHouse in a database of
// its own on one server started for the suite.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (clickhouse()) {
      if (testing::ClickHouseServer::Program().empty()) {
        GTEST_SKIP() << "clickhouse-server is not installed";
      }
      if (server_ == nullptr) server_ = new testing::ClickHouseServer();  // one per suite
      ASSERT_TRUE(server_->ok()) << server_->error();
      database_ = "test_" + std::to_string(++databases_);
    }
  }
  bool clickhouse() const { return std::string(GetParam()) == "clickhouse"; }
  std::unique_ptr<Store> Open(Store::Mode mode) {
    if (clickhouse()) return std::make_unique<ClickHouseStore>(server_->url(), database_, mode);
    return std::make_unique<SqliteStore>(root_.Native("db"), mode);
  }
  // The rows a query gives, each as its values joined by "|" ("NULL" for none).
  std::vector<std::string> Select(const std::string& sql) {
    std::vector<std::string> rows;
    if (clickhouse()) {
      // A query of the system tables needs no database of the test's.
      bool system = sql.find(" system.") != std::string::npos;
      ClickHouseStore store(server_->url(), system ? "system" : database_, Store::Mode::kExisting);
      std::string answer;
      EXPECT_TRUE(store.Query(sql + " FORMAT TabSeparated", "", &answer)) << store.error();
      std::istringstream lines(answer);
      std::string line;
      while (std::getline(lines, line)) {
        std::string row;
        std::istringstream cells(line);
        std::string cell;
        bool first = true;
        while (std::getline(cells, cell, '\t')) {
          row += (first ? "" : "|") + (cell == "\\N" ? std::string("NULL") : cell);
          first = false;
        }
        rows.push_back(row);
      }
      return rows;
    }
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(root_.Native("db").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i > 0 ? "|" : "") +
               (text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
  }

  testing::TestRoot root_;
  std::string database_;
  static testing::ClickHouseServer* server_;
  static int databases_;
};

testing::ClickHouseServer* StoreTest::server_ = nullptr;
int StoreTest::databases_ = 0;

// Each table of the formats file is a table of its own with a typed column per field, so a
// string holding "&" and "=" is one value and fields can be queried; names that are not plain
// identifiers, or that take the system prefix, get derived names.
TEST_P(StoreTest, EachTableIsATypedTable) {
  FormatCatalogue catalogue;
  catalogue.ParseText(
      u"pub:1 type:byte\r"
      u"t:5 n:int s:string b:binary f:bit g:bit\r"
      u"qtelrec_requests:6 x:short\r"
      u"odd-name:7 big:int64 request_id:byte\r");
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  CollectionRequest request;
  Refusal error = Refusal::kNone;
  std::string body = Request(
      {kPub,
       Body(catalogue, u"t",
            {{u"n", u"-7"}, {u"s", u"a&b=c\ttab"}, {u"b", u"0a00ff"}, {u"f", u"1"}, {u"g", u"0"}}),
       Body(catalogue, u"qtelrec_requests", {{u"x", u"-300"}}),
       Body(catalogue, u"odd-name", {{u"big", u"-9000000000"}, {u"request_id", u"255"}})});
  ASSERT_TRUE(ParseCollectionRequest(catalogue, body, &request, &error)) << error;
  int64_t id = WriteOne(store.get(), request, 1700000000);
  ASSERT_GT(id, 0) << store->error();
  std::string tab = clickhouse() ? "\\t" : "\t";  // as each answers it
  EXPECT_EQ(Select("SELECT request_id, n, s, hex(b), f, g FROM t WHERE n = -7"),
            std::vector<std::string>{std::to_string(id) + "|-7|a&b=c" + tab + "tab|0A00FF|1|0"});
  EXPECT_EQ(
      Select(clickhouse() ? "SELECT toTypeName(n), toTypeName(s), toTypeName(b) FROM t"
                          : "SELECT typeof(n), typeof(s), typeof(b) FROM t"),
      std::vector<std::string>{clickhouse() ? "Nullable(Int32)|Nullable(String)|Nullable(String)"
                                            : "integer|text|blob"});
  EXPECT_EQ(Select("SELECT x FROM t6_qtelrec_requests"), std::vector<std::string>{"-300"});
  EXPECT_EQ(Select("SELECT big, request_id_ FROM t7_oddname"),
            std::vector<std::string>{"-9000000000|255"});
  EXPECT_EQ(Select("SELECT product, record_count, public_info FROM qtelrec_requests"),
            std::vector<std::string>{"4|4|pub:1&type=7"});
  // Read back as the decoder writes it, every table together, newest first.
  auto records = qtelrec::testing::ValueOf(store->Records());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].decoded, "t:5&n=-7&s=a&b=c\ttab&b=0a00ff&f=1&g=0");
  EXPECT_EQ(records[2].received_at, 1700000000);
  EXPECT_EQ(records[1].decoded, "qtelrec_requests:6&x=-300");
  EXPECT_EQ(records[0].decoded, "odd-name:7&big=-9000000000&request_id=255");
  EXPECT_EQ(records[0].raw, request.records[2].raw);
  EXPECT_EQ(records[2].raw, request.records[0].raw);  // bytes of every value, zero included
}

// Quarantined parts are kept with their reason and request; once the formats file knows their
// table, redecode moves them into their tables. A formats file that gains a field adds a column;
// the rows stored before it have none there.
TEST_P(StoreTest, RedecodeMovesWhatDecodesNowAndNewFieldsAddColumns) {
  FormatCatalogue before;
  before.ParseText(u"pub:1 type:byte\rt:5 n:int\r");
  FormatCatalogue after;
  after.ParseText(u"pub:1 type:byte\rt:5 n:int extra:string\rlate:9 v:int\r");
  std::string late = Body(after, u"late", {{u"v", u"42"}});
  std::string body = Request({kPub, Body(before, u"t", {{u"n", u"1"}}), late, late});
  {
    auto store = Open(Store::Mode::kCreate);
    ASSERT_TRUE(store->ok() && store->Prepare(before)) << store->error();
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    ASSERT_TRUE(ParseCollectionRequest(before, body, &request, &error)) << error;
    ASSERT_GT(WriteOne(store.get(), request, 100), 0) << store->error();
    auto quarantine = qtelrec::testing::ValueOf(store->Quarantine());
    ASSERT_EQ(quarantine.size(), 1u);
    EXPECT_EQ(quarantine[0].reason, "table 9 is not in the formats file");
    EXPECT_EQ(quarantine[0].raw, late + late);
    EXPECT_EQ(quarantine[0].index, 2u);
    std::string why;
    EXPECT_EQ(RedecodeQuarantine(store.get(), before, &why), 0) << why;  // still unknown: stays
  }
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(after)) << store->error();
  std::string why;
  EXPECT_EQ(RedecodeQuarantine(store.get(), after, &why), 1) << why;
  EXPECT_TRUE(qtelrec::testing::ValueOf(store->Quarantine()).empty());
  EXPECT_EQ(RedecodeQuarantine(store.get(), after, &why), 0) << why;  // moved once only
  auto records = qtelrec::testing::ValueOf(store->Records());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].decoded, "late:9&v=42");
  EXPECT_EQ(records[0].received_at, 100);
  EXPECT_EQ(records[2].decoded, "t:5&n=1");  // stored before "extra" existed
  EXPECT_EQ(Select("SELECT n, extra FROM t"), std::vector<std::string>{"1|NULL"});
  EXPECT_EQ(qtelrec::testing::ValueOf(store->CountsByTable()),
            (std::vector<std::pair<std::string, int64_t>>{{"late", 2}, {"t", 1}}));
}

// A database name given on the command line reaches ClickHouse as a name, whatever it holds
// (a quote, a backslash, a backquote): the store makes it, writes to it and reads it back.
// (SQLite's names all come from the formats file, sanitized.)
TEST_P(StoreTest, ADatabaseNameWithQuotesStaysAName) {
  if (!clickhouse()) GTEST_SKIP() << "SQLite takes a file, not a database name";
  database_ += "_it's\\a `name`";
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte\rt:5 n:int\r");
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  CollectionRequest request;
  Refusal error = Refusal::kNone;
  ASSERT_TRUE(ParseCollectionRequest(
      catalogue, Request({kPub, Body(catalogue, u"t", {{u"n", u"5"}})}), &request, &error))
      << error;
  ASSERT_GT(WriteOne(store.get(), request, 100), 0) << store->error();
  auto reopened = Open(Store::Mode::kExisting);
  ASSERT_TRUE(reopened->ok()) << reopened->error();
  auto records = qtelrec::testing::ValueOf(reopened->Records());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].decoded, "t:5&n=5");
}

// show and dump read a store that exists; a mistyped name makes none.
TEST_P(StoreTest, AnExistingStoreOnlyIsOpenedForReading) {
  auto missing = Open(Store::Mode::kExisting);
  EXPECT_FALSE(missing->ok());
  if (clickhouse()) {
    EXPECT_EQ(Select("SELECT count() FROM system.databases WHERE name = '" + database_ + "'"),
              std::vector<std::string>{"0"});
  } else {
    EXPECT_FALSE(root_.Exists("db"));
  }
}

TEST_P(StoreTest, StoresRequestsAndLegacyReports) {
  FormatCatalogue catalogue = Catalogue();
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  CollectionRequest request;
  Refusal error = Refusal::kNone;
  ASSERT_TRUE(
      ParseCollectionRequest(catalogue, Request({kPub, TRecord(1), TRecord(2)}), &request, &error));
  EXPECT_GT(WriteOne(store.get(), request, 100), 0);
  EXPECT_GT(WriteOne(store.get(), request, 200), 0);
  auto records = qtelrec::testing::ValueOf(store->Records());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].received_at, 200);  // newest first
  EXPECT_EQ(records[0].decoded, "t:5&n=2&s=x&y");
  EXPECT_EQ(records[0].raw, TRecord(2));
  EXPECT_EQ(records[3].received_at, 100);
  EXPECT_EQ(qtelrec::testing::ValueOf(store->CountsByTable()), (std::vector<std::pair<std::string, int64_t>>{{"t", 4}}));
  EXPECT_EQ(qtelrec::testing::ValueOf(store->Records("other")).size(), 0u);
  Batch legacy;
  legacy.legacy.push_back({store->NewId(), 300, 2, 1, "type=2", std::string(76, '\0')});
  EXPECT_EQ(store->Write(legacy), "");
  EXPECT_EQ(qtelrec::testing::ValueOf(store->LegacySummaries()), std::vector<std::string>{"type=2"});
}

// The operator's view asks each store for aggregates: records per table and requests per time
// bucket, quarantine per reason and its newest parts, the latest records of a table, and the
// machines seen.
TEST_P(StoreTest, AggregatesForTheOperatorsView) {
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte uuid:binary\rt:5 n:int\ru:6 s:string\r");
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  auto pub = [&](const char16_t* uuid) {
    return Body(catalogue, u"pub", {{u"type", u"7"}, {u"uuid", uuid}});
  };
  auto t = [&](const char16_t* n) { return Body(catalogue, u"t", {{u"n", n}}); };
  struct Sent {
    std::string body;
    int64_t at;
  } sent[] = {
      {Request({pub(u"aa"), t(u"1"), t(u"2")}), 100},
      {Request({pub(u"aa"), t(u"3"), std::string("\x63\x00", 2)}), 130},
      {Request({pub(u"bb"), Body(catalogue, u"u", {{u"s", u"<script>"}})}), 200},
  };
  for (const auto& one : sent) {
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    ASSERT_TRUE(ParseCollectionRequest(catalogue, one.body, &request, &error)) << error;
    ASSERT_GT(WriteOne(store.get(), request, one.at), 0) << store->error();
  }
  using Points = std::vector<std::pair<int64_t, int64_t>>;
  auto points = [](const Store::Series& series) {
    Points out;
    for (const auto& p : series) out.emplace_back(p.start, p.count);
    return out;
  };
  auto by_table = qtelrec::testing::ValueOf(store->RecordsOverTime(60, 0));
  ASSERT_EQ(by_table.size(), 2u);
  EXPECT_EQ(by_table[0].first, "t");
  EXPECT_EQ(points(by_table[0].second), (Points{{60, 2}, {120, 1}}));
  EXPECT_EQ(by_table[1].first, "u");
  EXPECT_EQ(points(by_table[1].second), (Points{{180, 1}}));
  auto recent = qtelrec::testing::ValueOf(store->RecordsOverTime(60, 120));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(points(recent[0].second), (Points{{120, 1}}));
  EXPECT_EQ(points(qtelrec::testing::ValueOf(store->RequestsOverTime(60, 0))), (Points{{60, 1}, {120, 1}, {180, 1}}));
  EXPECT_EQ(
      qtelrec::testing::ValueOf(store->QuarantineByReason()),
      (std::vector<std::pair<std::string, int64_t>>{{"table 99 is not in the formats file", 1}}));
  ASSERT_EQ(qtelrec::testing::ValueOf(store->NewestQuarantine(5)).size(), 1u);
  EXPECT_EQ(qtelrec::testing::ValueOf(store->NewestQuarantine(5))[0].received_at, 130);
  auto latest = qtelrec::testing::ValueOf(store->LatestRecords("t", 2));
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].decoded, "t:5&n=3");
  EXPECT_EQ(latest[1].decoded, "t:5&n=2");
  auto script = qtelrec::testing::ValueOf(store->LatestRecords("u", 5));
  ASSERT_EQ(script.size(), 1u);
  ASSERT_EQ(script[0].values.size(), 1u);
  EXPECT_EQ(script[0].values[0].text, "<script>");  // as stored; the page escapes it
  EXPECT_EQ(qtelrec::testing::ValueOf(store->MachineCount()), 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "clickhouse"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The SQLite store runs in WAL mode: a reader in the middle of a read (here a transaction held
// open by another connection) never keeps the writer from committing, and the writer never
// keeps a reader waiting.
TEST(SqliteStoreTest, RunsInWalModeSoReadersAndTheWriterNeverWaitOnEachOther) {
  testing::TestRoot root;
  FormatCatalogue catalogue = Catalogue();
  SqliteStore store(root.Native("db"), Store::Mode::kCreate);
  ASSERT_TRUE(store.ok() && store.Prepare(catalogue)) << store.error();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(root.Native("db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM qtelrec_requests;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  CollectionRequest request;
  Refusal error = Refusal::kNone;
  ASSERT_TRUE(ParseCollectionRequest(catalogue, Request({kPub, TRecord(1)}), &request, &error));
  Batch batch;
  batch.requests.push_back({store.NewId(), 100, request});
  EXPECT_EQ(store.Write(batch), "");  // with a rollback journal: "database is locked"
  EXPECT_EQ(qtelrec::testing::ValueOf(store.Records()).size(), 1u);  // read while the other reader still holds its own
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
}

// A stream that counts its writes and, while it is closed, holds each write until it opens.
class GatedStream final : public std::streambuf {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  int writes = 0;
  bool closed = false;
  bool held = false;  // a write waits for the gate

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++writes;
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !closed; });
    held = false;
    text.append(s, static_cast<size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
};

// Lines logged by many threads at once come out whole, each once and in each thread's order;
// a line that comes while another thread is writing goes out in that thread's next write.
TEST(RequestLogTest, LinesFromManyThreadsStayWholeAndWaitForTheWriteUnderWay) {
  {
    GatedStream buffer;
    std::ostream out(&buffer);
    constexpr int kThreads = 8, kEach = 300;
    {
      RequestLog log(&out);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
          for (int i = 0; i < kEach; ++i) {
            log.Request("GET", "/t" + std::to_string(t) + "/" + std::to_string(i), 200,
                        "stored=1", std::chrono::microseconds(1500));
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    std::istringstream lines(buffer.text);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      char tail[32] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "GET /t%d/%d 200 stored=1 %31s", &t, &i, tail), 3)
          << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
      EXPECT_STREQ(tail, "1.5ms") << line;
      ++count;
    }
    EXPECT_EQ(count, kThreads * kEach);
  }
  GatedStream buffer;
  std::ostream out(&buffer);
  RequestLog log(&out);
  buffer.closed = true;
  std::thread first([&log] { log.Line("first"); });
  {
    std::unique_lock<std::mutex> lock(buffer.mutex);
    ASSERT_TRUE(
        buffer.changed.wait_for(lock, std::chrono::seconds(60), [&] { return buffer.held; }));
  }
  log.Line("second");  // returns at once: the first line's thread writes it
  {
    std::lock_guard<std::mutex> lock(buffer.mutex);
    buffer.closed = false;
  }
  buffer.changed.notify_all();
  first.join();
  EXPECT_EQ(buffer.text, "first\nsecond\n");
  EXPECT_EQ(buffer.writes, 2);
}

// A sink that keeps what it is given, fails the first `failures` writes, and holds every write
// while `hold` is set.
class RecordingSink final : public Sink {
 public:
  std::string Write(const Batch& batch) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++writes;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    if (failures > 0) {
      --failures;
      return "the store is down";
    }
    rows.push_back(batch.rows());
    at.push_back(std::chrono::steady_clock::now());
    for (const auto& r : batch.requests) ids.push_back(r.id);
    for (const auto& l : batch.legacy) ids.push_back(l.id);
    return "";
  }
  int64_t NewId() override { return ++next; }
  void IdsAbove(int64_t) override {}
  // Waits until the condition holds (a generous deadline for a loaded machine).
  template <class Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), condition);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<size_t> rows;  // of each batch written
  std::vector<std::chrono::steady_clock::time_point> at;  // when each was written
  std::vector<int64_t> ids;
  int failures = 0;
  int writes = 0;
  bool hold = false;
  int64_t next = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.folder = root_.Native("spool");
    std::string error;
    spool_ = Spool::Open(options_, &error);
    ASSERT_NE(spool_, nullptr) << error;
  }
  // Appends requests of `records` records each.
  void Append(int requests, int records) {
    for (int i = 0; i < requests; ++i) {
      std::vector<std::string> body = {kPub};
      for (int k = 0; k < records; ++k) body.push_back(TRecord(i * 100 + k));
      SpoolEntry entry{EntryKind::kCollection, sink_.NewId(), 1000, Request(body), {}};
      ASSERT_EQ(spool_->Append(entry), Spool::Result::kDurable);
    }
  }
  std::unique_ptr<Dispatcher> Start(Dispatcher::Limits limits) {
    auto d = std::make_unique<Dispatcher>(spool_.get(), &sink_, &catalogue_, limits,
                                          [](const std::string&) {});
    d->Start();
    return d;
  }

  testing::TestRoot root_;
  FormatCatalogue catalogue_ = Catalogue();
  Spool::Options options_;
  std::unique_ptr<Spool> spool_;
  RecordingSink sink_;
};

// A batch closes when it holds its rows, or when its first entry has waited its time (at once
// with no delay); what comes while the writer is busy joins the next batch, which goes to the
// writer once it is free; what a stop finds waiting is written before the writer ends.
TEST_F(DispatcherTest, BatchesCloseOnRowsOrOnTime) {
  {
    Append(10, 4);  // 5 rows each: the request's own and its 4 records
    Dispatcher::Limits limits;
    limits.max_rows = 20;
    limits.max_delay = std::chrono::hours(1);
    sink_.hold = true;
    auto writer = Start(limits);
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.writes == 1; }));
    // The rest is read and decoded while the first batch is written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer->figures().gathering_rows != 30 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(writer->figures().gathering_rows, 30u);
    {
      std::lock_guard<std::mutex> lock(sink_.mutex);
      sink_.hold = false;
    }
    sink_.changed.notify_all();
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.rows.size() == 2; }));
    Append(2, 4);
    writer->Stop(std::chrono::seconds(60));
    EXPECT_EQ(sink_.rows, (std::vector<size_t>{20, 30, 10}));
    EXPECT_EQ(spool_->waiting(), 0u);
  }
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    SCOPED_TRACE(delay.count());
    sink_.rows.clear();
    sink_.ids.clear();
    Append(3, 4);
    Dispatcher::Limits limits;
    limits.max_delay = delay;
    auto writer = Start(limits);
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.ids.size() == 3; }));
    EXPECT_EQ(sink_.rows, (std::vector<size_t>{15}));
    std::vector<int64_t> ids = sink_.ids;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
}

// With a least interval between writes, a batch that holds its rows sooner goes on gathering
// (up to kGrowth times its rows, where it is written whatever the time), and one that holds its
// rows waits for the interval to pass.
TEST_F(DispatcherTest, BatchesComeNoFasterThanTheIntervalAndGrowMeanwhile) {
  constexpr size_t kMost = 20 * Dispatcher::kGrowth;
  const int requests = static_cast<int>((20 + 2 * kMost + 20) / 5);
  Append(requests, 4);  // 5 rows each
  Dispatcher::Limits limits;
  limits.max_rows = 20;
  limits.max_delay = std::chrono::hours(1);
  limits.min_interval = std::chrono::milliseconds(300);
  auto writer = Start(limits);
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.ids.size() == static_cast<size_t>(requests); }));
  writer->Stop(std::chrono::seconds(60));
  EXPECT_EQ(sink_.rows, (std::vector<size_t>{20, kMost, kMost, 20}));
  ASSERT_EQ(sink_.at.size(), 4u);
  // (Less a margin for the moment between the write beginning and the sink being called.)
  EXPECT_GE(sink_.at[3] - sink_.at[2], std::chrono::milliseconds(250));
}

// A write that fails is tried again with the same batch, and its entries leave the spool only
// once a write succeeds; a writer stopped while the store is down leaves them for the next run.
TEST_F(DispatcherTest, AFailedWriteKeepsTheBatchInTheSpoolUntilItIsCommitted) {
  Dispatcher::Limits limits;
  limits.max_delay = std::chrono::milliseconds(0);
  limits.min_backoff = std::chrono::milliseconds(1);
  sink_.failures = 2;
  Append(2, 1);
  {
    auto writer = Start(limits);
    // The writer counts a batch once its write has returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer->figures().batches == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto figures = writer->figures();
    EXPECT_EQ(sink_.ids.size(), 2u);
    EXPECT_EQ(figures.store_errors, 2u);
    EXPECT_EQ(figures.retries, 2u);
    EXPECT_TRUE(figures.store_ok);
    EXPECT_EQ(sink_.rows, (std::vector<size_t>{4}));
    writer->Stop(std::chrono::seconds(60));
  }
  EXPECT_EQ(spool_->waiting(), 0u);
  sink_.failures = 1000000;
  Append(3, 1);
  {
    auto writer = Start(limits);
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.writes >= 6; }));
    EXPECT_FALSE(writer->figures().store_ok);
    EXPECT_EQ(writer->figures().last_error, "the store is down");
    writer->Stop(std::chrono::milliseconds(0));
  }
  EXPECT_EQ(spool_->waiting(), 3u);
  spool_.reset();
  std::string error;
  spool_ = Spool::Open(options_, &error);
  ASSERT_NE(spool_, nullptr) << error;
  EXPECT_EQ(spool_->waiting(), 3u);
  sink_.failures = 0;
  auto writer = Start(limits);
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.ids.size() == 5; }));
}

// A request accepted under an earlier formats file that no longer decodes is kept whole in the
// quarantine; a legacy report comes with its type and summary.
TEST(DispatcherBatchTest, ARequestThatNoLongerDecodesIsKeptWhole) {
  FormatCatalogue other;
  other.ParseText(u"pub2:2 type:byte\r");
  Batch batch;
  std::string body = Request({kPub, TRecord(1)});
  AddToBatch(other, SpoolEntry{EntryKind::kCollection, 7, 100, body, {}}, &batch);
  ASSERT_EQ(batch.requests.size(), 1u);
  const CollectionRequest& request = batch.requests[0].request;
  EXPECT_EQ(batch.requests[0].id, 7);
  EXPECT_EQ(request.product, 4);
  ASSERT_EQ(request.quarantined.size(), 1u);
  EXPECT_EQ(request.quarantined[0].raw, body.substr(10));
  EXPECT_EQ(request.quarantined[0].table_id, 1);
  EXPECT_NE(request.quarantined[0].reason.find("does not decode"), std::string::npos);
}

// A field whose type changes in the formats file gets a column of its own; the rows stored
// before keep their values in the old one, and both read back as the field.
TEST_P(StoreTest, AFieldWhoseTypeChangesGetsANewColumn) {
  FormatCatalogue before;
  before.ParseText(u"pub:1 type:byte\rt:5 n:int s:string\r");
  FormatCatalogue after;
  after.ParseText(u"pub:1 type:byte\rt:5 n:string s:string\r");
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(before)) << store->error();
  auto write = [&](const FormatCatalogue& catalogue, const char16_t* n, int64_t at) {
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    ASSERT_TRUE(ParseCollectionRequest(
        catalogue, Request({kPub, Body(catalogue, u"t", {{u"n", n}, {u"s", u"x"}})}), &request,
        &error))
        << error;
    ASSERT_GT(WriteOne(store.get(), request, at), 0);
  };
  write(before, u"5", 100);
  ASSERT_TRUE(store->Prepare(after)) << store->error();
  write(after, u"abc", 200);
  std::vector<std::string> decoded;
  for (const auto& r : qtelrec::testing::ValueOf(store->Records())) decoded.push_back(r.decoded);
  EXPECT_EQ(decoded, (std::vector<std::string>{"t:5&s=x&n=abc", "t:5&n=5&s=x"}));
  std::string final = clickhouse() ? " FINAL" : "";
  EXPECT_EQ(Select("SELECT column_name, field_name, type FROM qtelrec_columns" + final +
                   " WHERE store_name = 't' ORDER BY position"),
            (std::vector<std::string>{"n|n|2", "s|s|4", "n_string|n|4"}));
  // Prepared again with the same file: nothing more is added.
  ASSERT_TRUE(store->Prepare(after)) << store->error();
  EXPECT_EQ(Select("SELECT count(*) FROM qtelrec_columns" + final + " WHERE store_name = 't'"),
            (std::vector<std::string>{"3"}));
}

// Written again, whole or after a part of it went in, a batch is stored once: readers see
// exactly what was acknowledged.
TEST_P(StoreTest, ABatchWrittenAgainIsStoredOnce) {
  FormatCatalogue catalogue = Catalogue();
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  Batch batch;
  for (int i = 0; i < 3; ++i) {
    CollectionRequest request;
    Refusal error = Refusal::kNone;
    ASSERT_TRUE(ParseCollectionRequest(
        catalogue, Request({kPub, TRecord(i), TRecord(i + 10), std::string("\x63\x00", 2)}),
        &request, &error))
        << error;
    batch.requests.push_back({store->NewId(), 100 + i, request});
  }
  batch.legacy.push_back({store->NewId(), 300, 2, 1, "type=2", std::string(76, '\0')});
  ASSERT_EQ(store->Write(batch), "");
  Batch part;
  part.requests.push_back(batch.requests[1]);
  ASSERT_EQ(store->Write(part), "");
  ASSERT_EQ(store->Write(batch), "");
  EXPECT_EQ(qtelrec::testing::ValueOf(store->Records()).size(), 6u);
  EXPECT_EQ(qtelrec::testing::ValueOf(store->Quarantine()).size(), 3u);
  EXPECT_EQ(qtelrec::testing::ValueOf(store->LegacySummaries()).size(), 1u);
  EXPECT_EQ(qtelrec::testing::ValueOf(store->CountsByTable()), (std::vector<std::pair<std::string, int64_t>>{{"t", 6}}));
  std::string final = clickhouse() ? " FINAL" : "";
  EXPECT_EQ(Select("SELECT count(*) FROM t" + final), (std::vector<std::string>{"6"}));
  EXPECT_EQ(Select("SELECT count(*) FROM qtelrec_requests" + final),
            (std::vector<std::string>{"3"}));
}

// Many clients at once through the spool into a real store: every acknowledged request's
// records are there afterwards, once each.
TEST_P(StoreTest, TheSpoolsWriterUnderConcurrencyLosesNothing) {
  FormatCatalogue catalogue = Catalogue();
  auto store = Open(Store::Mode::kCreate);
  ASSERT_TRUE(store->ok() && store->Prepare(catalogue)) << store->error();
  Spool::Options options;
  options.folder = root_.Native("spool");
  std::string error;
  auto spool = Spool::Open(options, &error);
  ASSERT_NE(spool, nullptr) << error;
  Dispatcher::Limits limits;
  limits.max_rows = 100;
  limits.max_delay = std::chrono::milliseconds(clickhouse() ? 200 : 0);
  Dispatcher writer(spool.get(), store.get(), &catalogue, limits, [](const std::string&) {});
  writer.Start();
  constexpr int kClients = 16, kEach = 10;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kEach; ++k) {
        SpoolEntry entry{EntryKind::kCollection, store->NewId(), 100 + k,
                         Request({kPub, TRecord(c * 100 + k)}), {}};
        if (spool->Append(entry) == Spool::Result::kDurable) ++acknowledged;
      }
    });
  }
  for (auto& t : clients) t.join();
  writer.Stop(std::chrono::seconds(60));
  EXPECT_EQ(acknowledged.load(), kClients * kEach);
  EXPECT_EQ(spool->waiting(), 0u);
  EXPECT_LT(writer.figures().batches, static_cast<uint64_t>(kClients * kEach));
  std::multiset<std::string> stored;
  for (const auto& r : qtelrec::testing::ValueOf(store->Records())) stored.insert(r.decoded);
  EXPECT_EQ(stored.size(), static_cast<size_t>(kClients * kEach));
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kEach; ++k) {
      EXPECT_EQ(stored.count("t:5&n=" + std::to_string(c * 100 + k) + "&s=x&y"), 1u)
          << c << " " << k;
    }
  }
}

}  // namespace
}  // namespace qtelrec::collector
