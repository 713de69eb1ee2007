// The reference collector's protocol: the checks and split of collection requests, and its
// answers to any body.
#include "collector/protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "collector/store.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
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

TEST(CollectorProtocolTest, SplitsAWellFormedRequest) {
  FormatCatalogue catalogue = Catalogue();
  CollectionRequest request;
  std::string error;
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
  } cases[] = {
      {"empty", ""},
      {"header only", Request({})},
      {"length", bad_length},
      {"format", bad_format},
      {"crc", bad_crc},
      {"count", Request({kPub, TRecord(1)}, 1)},
      {"unknown table", Request({kPub, std::string("\x63\x00", 2)})},
      {"cut record", Request({kPub, TRecord(1).substr(0, 5)})},
  };
  for (const auto& c : cases) {
    CollectionRequest request;
    std::string error;
    EXPECT_FALSE(ParseCollectionRequest(catalogue, c.body, &request, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// A legacy report is checked as the module seals it: its size field, its CRC-32, and the one
// size of its type (77 bytes for type 1, 76 for types 2 and 3).
TEST(CollectorProtocolTest, LegacyReportsOfTheWrongSizeForTheirTypeAreRefused) {
  auto report = [](uint16_t type, size_t size) {
    std::string body(size, '\0');
    for (int i = 0; i < 4; ++i) body[static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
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
    bool accepted;
  } cases[] = {{1, 77, true},  {2, 76, true},  {3, 76, true},  {1, 76, false},
               {2, 77, false}, {3, 77, false}, {4, 76, false}, {0, 77, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.size) + " bytes");
    int type = 0, protocol = 0;
    std::string error;
    EXPECT_EQ(CheckLegacyReport(report(c.type, c.size), &type, &protocol, &error), c.accepted);
    EXPECT_EQ(error.empty(), c.accepted);
  }
}

TEST(CollectorProtocolTest, AnyBodyIsAnsweredWithoutACrash) {
  FormatCatalogue catalogue = Catalogue();
  std::mt19937 rng(5);
  std::string valid = Request({kPub, TRecord(1), TRecord(2)});
  for (int i = 0; i < 20000; ++i) {
    std::string body = valid;
    if (i % 3 == 0) {
      body.resize(rng() % 64);
      for (auto& c : body) c = static_cast<char>(rng());
    } else {
      body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
      if (i % 5 == 0) body.resize(rng() % body.size());
    }
    // Fix up the header now and then, so that the records themselves are exercised.
    if (i % 2 == 0 && body.size() >= 10) {
      std::vector<std::string> parts = {body.substr(10)};
      body = Request(parts);
    }
    CollectionRequest request;
    std::string error;
    ParseCollectionRequest(catalogue, body, &request, &error);
  }
}

TEST(CollectorProtocolTest, RepliesCarryLengthFormatAndCrc) {
  std::string reply = BuildReply(AcceptedText(1700000000));
  ASSERT_GT(reply.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8), reply.size());
  EXPECT_EQ(reply[2], 2);
  EXPECT_EQ(reply.substr(7), "[common]\r\nresult=1\r\ntime=1700000000\r\n");
}

TEST(CollectorStoreTest, StoresRequestsWhole) {
  testing::TestRoot root;
  FormatCatalogue catalogue = Catalogue();
  Store store(root.Native("db"));
  ASSERT_TRUE(store.ok()) << store.error();
  CollectionRequest request;
  std::string error;
  ASSERT_TRUE(
      ParseCollectionRequest(catalogue, Request({kPub, TRecord(1), TRecord(2)}), &request, &error));
  EXPECT_GT(store.Add(request, 100), 0);
  EXPECT_GT(store.Add(request, 200), 0);
  auto records = store.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].received_at, 200);  // newest first
  EXPECT_EQ(records[0].decoded, "t:5&n=2&s=x&y");
  EXPECT_EQ(records[0].raw, TRecord(2));
  EXPECT_EQ(store.CountsByTable(), (std::vector<std::pair<std::string, int64_t>>{{"t", 4}}));
  EXPECT_EQ(store.Records("other").size(), 0u);
}

}  // namespace
}  // namespace qtelrec::collector
