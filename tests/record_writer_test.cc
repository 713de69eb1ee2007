// The record writer, SaveTextRecord and the record decoder, as callers reach them: through a
// loaded copy of the module and the public header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "qtelrec/qtelrec.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::ModuleCopy;
using testing::TestRoot;
using testing::U16;
using testing::U8;

constexpr char kFormats[] =
    "t:5 n:int s:string b:binary f:bit\r\n"
    "u:6 n:int\r\n"
    "empty:7\r\n"
    "d:8 name:string code:int blob:binary flag:bit small:byte\r\n";

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=1\r\n[u]\r\nunique=1\r\n");
  }

  testing::Held<RecordWriter> Writer() {
    module_.Load();
    auto w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    EXPECT_EQ(w->Init(), 1);
    return w;
  }
  testing::Held<RecordDecoder> Decoder() {
    module_.Load();
    auto d = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
    EXPECT_EQ(d->Init(), 1);
    return d;
  }

  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_.Native(kCache), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The decoded text of every cache file.
  std::vector<std::u16string> CachedTexts() {
    auto d = Decoder();
    std::vector<std::u16string> texts;
    for (const auto& name : CacheFiles()) {
      EXPECT_EQ(d->DecodeFile(U16(name).c_str()), 1) << name;
      texts.push_back(d->GetText());
    }
    d.reset();
    return texts;
  }

  // Loading the module makes "Varnel\PLX\log" first, so the cache folder lies under that
  // spelling ("Varnel\plx\qich" resolves to it ignoring case).
  static constexpr char kCache[] = "ProgramData/Varnel/PLX/qich";
  TestRoot root_;
  ModuleCopy module_;
};

TEST_F(WriterTest, InitNeedsAProductNumber) {
  module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=0\r\n");
  module_.Load();
  auto writer = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  EXPECT_EQ(writer->Init(), 0);
  writer.reset();
  auto decoder = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
  EXPECT_EQ(decoder->Init(), 0);
}

TEST_F(WriterTest, AddFieldsTakesPairsUpToTheFirstPieceWithoutEquals) {
  struct Case {
    const char16_t* text;
    int result;
    const char16_t* decoded;  // the record of table t, with b and f given separately
  } cases[] = {
      {u"n=1&&s=2", 1, u"t:5&n=1&s=2&b=&f=1"},
      {u"&n = 1 &s=x=y&", 1, u"t:5&n=1&s=x=y&b=&f=1"},
      {u"n=3&s&s=never", 0, nullptr},
      {u"n=4&s=a&b=c&x", 0, u"t:5&n=4&s=a&b=&f=1"},
  };
  auto w = Writer();
  auto d = Decoder();
  for (const auto& c : cases) {
    w->Reset();
    w->SetTable(u"t");
    EXPECT_EQ(w->AddFields(c.text), c.result) << U8(c.text);
    w->AddBinary(u"b", nullptr, 0);
    w->AddInt(u"f", 1);
    if (c.decoded == nullptr) {
      EXPECT_EQ(w->Validate(), 0) << U8(c.text);  // s was never given
      continue;
    }
    ASSERT_EQ(w->Validate(), 1) << U8(c.text);
    ASSERT_EQ(d->Decode(w->GetEncodedData(), w->GetEncodedSize()), 1);
    EXPECT_EQ(std::u16string(d->GetText()), c.decoded) << U8(c.text);
  }
}

TEST_F(WriterTest, SaveToCacheWritesOneFilePerRecordAndUniqueKeepsTheNewest) {
  auto w = Writer();
  w->SetTable(u"nosuch");
  w->AddInt(u"n", 1);
  EXPECT_EQ(w->Validate(), 0);
  EXPECT_EQ(w->SaveToCache(0), 0);
  EXPECT_TRUE(CacheFiles().empty());

  w->Reset();
  w->SetTable(u"U");
  w->AddInt(u"n", 1);
  ASSERT_EQ(w->SaveToCache(0), 1);
  w->Reset();
  w->SetTable(u"u");
  w->AddInt(u"n", 2);
  ASSERT_EQ(w->SaveToCache(0), 1);
  EXPECT_EQ(CachedTexts(), (std::vector<std::u16string>{u"u:6&n=2"}));

  // Force-unique deletes the table's earlier files although the control file does not ask.
  w->Reset();
  w->SetTable(u"t");
  w->AddFields(u"n=1&s=a&f=0");
  w->AddBinary(u"b", "\x01", 1);
  ASSERT_EQ(w->SaveToCache(0), 1);
  w->Reset();
  w->SetTable(u"t");
  w->AddFields(u"n=2&s=b&f=1");
  w->AddBinary(u"b", "\x02", 1);
  ASSERT_EQ(w->SaveToCache(1), 1);
  std::vector<std::u16string> texts = CachedTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"t:5&n=2&s=b&b=02&f=1", u"u:6&n=2"}));

  // The record stays in the writer after saving; the file is named after its content.
  std::vector<std::string> names = CacheFiles();
  auto t_file = std::find_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind("5-", 0) == 0; });
  ASSERT_NE(t_file, names.end());
  EXPECT_EQ(root_.Read(std::string(kCache) + "/" + *t_file),
            std::string(reinterpret_cast<const char*>(w->GetEncodedData()),
                        static_cast<size_t>(w->GetEncodedSize())));
}

// Only what the upload can read back is cached: a record over 2,048 bytes, or a value whose
// length does not fit its 16-bit field, is refused and nothing is written.
TEST_F(WriterTest, RecordsTheUploadCouldNotReadAreRefused) {
  module_.WriteBeside("qfmtvalue.dat",
                      testing::Utf16FileBytes(u"[u]\r\n[t]\r\ns=" + std::u16string(900000, u'x') +
                                              u"\r\nn=1\r\nf=0\r\nb=00\r\n"));
  auto w = Writer();
  struct Case {
    const char* what;
    size_t string_length;
    int result;
  } cases[] = {
      {"2,048 bytes encoded", 2048 - 12, 1},
      {"2,049 bytes encoded", 2049 - 12, 0},
      {"2,112 bytes encoded", 2112 - 12, 0},
      {"a 70,000-character string", 70000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w->Reset();
    w->SetTable(u"t");
    w->AddFields(u"n=1&f=0");
    w->AddString(u"s", std::u16string(c.string_length, u'x').c_str());
    w->AddBinary(u"b", "\x01", 1);
    EXPECT_EQ(w->Validate(), c.result);
    EXPECT_EQ(w->SaveToCache(0), c.result);
    EXPECT_EQ(CacheFiles().size(), c.result == 1 ? 1u : 0u);
    for (const auto& name : CacheFiles())
      std::filesystem::remove(root_.Native(kCache) + "/" + name);
  }
  w.reset();
  // A default too long for its field fails the record instead of caching it unreadable.
  auto save = module_.Symbol<int (*)(const char16_t*, const char16_t*)>("SaveTextRecord");
  EXPECT_EQ(save(u"t", u"n=2"), 0);
  EXPECT_TRUE(CacheFiles().empty());
}

// A burst of the same event keeps every one of them: a new cache file never replaces another.
TEST_F(WriterTest, IdenticalRecordsInABurstAreAllKept) {
  auto w = Writer();
  w->SetTable(u"t");
  w->AddFields(u"n=1&s=same&f=1");
  w->AddBinary(u"b", "\x01", 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w->SaveToCache(0), 1) << i;
  w.reset();
  std::vector<std::string> names = CacheFiles();
  EXPECT_EQ(names.size(), 1000u);
  // Every name keeps the format "<table>-<crc>-<time>-<tick remainder below 1000>.ich".
  for (const auto& name : names) {
    size_t last = name.find_last_of('-');
    EXPECT_LT(std::stoul(name.substr(last + 1), nullptr, 16), 1000u) << name;
  }
}

// The encoding follows the table set now: values added for one table are not saved under
// another's name.
TEST_F(WriterTest, ANewTableWithoutResetIsEncodedForThatTable) {
  auto w = Writer();
  w->SetTable(u"u");
  w->AddInt(u"n", 5);
  ASSERT_EQ(w->Validate(), 1);
  ASSERT_EQ(w->SaveToCache(0), 1);
  w->SetTable(u"nosuch");
  EXPECT_EQ(w->Validate(), 0);
  EXPECT_EQ(w->SaveToCache(0), 0);
  w->SetTable(u"t");  // n is given, s, b and f are not
  EXPECT_EQ(w->Validate(), 0);
  EXPECT_EQ(w->SaveToCache(0), 0);
  w->SetTable(u"empty");  // no fields: the values of u do not matter
  EXPECT_EQ(w->SaveToCache(0), 1);
  w.reset();
  std::vector<std::u16string> texts = CachedTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"empty:7", u"u:6&n=5"}));
}

TEST_F(WriterTest, NullAndNegativeArgumentsAreTakenAsEmpty) {
  auto w = Writer();
  w->SetTable(nullptr);
  EXPECT_EQ(w->AddString(nullptr, nullptr), 1);
  EXPECT_EQ(w->AddBinary(u"b", "\x01", -5), 1);
  EXPECT_EQ(w->AddFields(nullptr), 1);
  EXPECT_EQ(w->Validate(), 0);
  EXPECT_EQ(std::u16string(w->GetReplyValue(nullptr, nullptr)), u"");
}

TEST_F(WriterTest, SaveTextRecordCompletesFromDefaults) {
  module_.WriteBeside(
      "qfmtvalue.dat",
      testing::Utf16FileBytes(u"[D]\r\nname=default name\r\ncode=42\r\nblob=0A0b\r\nflag=1\r\n"
                              u"small=300\r\n[t]\r\nb=" +
                              std::u16string(1024, u'a') + u"\r\n"));
  module_.Load();
  auto save = module_.Symbol<int (*)(const char16_t*, const char16_t*)>("SaveTextRecord");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save(u"d", u"CODE=7&Name=given"), 1);
  EXPECT_EQ(CachedTexts(),
            (std::vector<std::u16string>{u"d:8&name=given&code=7&blob=0a0b&small=44&flag=1"}));
  EXPECT_EQ(save(u"nosuch", u"a=1"), 0);
  // A binary default of 512 bytes, the most a default holds, is used whole.
  for (const auto& name : CacheFiles()) std::filesystem::remove(root_.Native(kCache) + "/" + name);
  EXPECT_EQ(save(u"t", u"n=1&s=x&f=0"), 1);
  EXPECT_EQ(CachedTexts(), (std::vector<std::u16string>{u"t:5&n=1&s=x&b=" +
                                                        std::u16string(1024, u'a') + u"&f=0"}));
}

TEST_F(WriterTest, SaveTextRecordWithoutDefaultsGivesEmptyValues) {
  module_.Load();
  auto save = module_.Symbol<int (*)(const char16_t*, const char16_t*)>("SaveTextRecord");
  // A piece without "=" ends the walk; the call still saves what it has.
  EXPECT_EQ(save(u"d", u"other=1&broken&code=5"), 1);
  EXPECT_EQ(CachedTexts(), (std::vector<std::u16string>{u"d:8&name=&code=0&blob=&small=0&flag=0"}));
}

TEST_F(WriterTest, BadDefaultFilesGiveEmptyDefaults) {
  const std::string files[] = {
      "",
      "x",
      testing::Utf16FileBytes(u"[d]\r\nblob=" + std::u16string(1026, u'a') + u"\r\n"),
      testing::Utf16FileBytes(u"[d]\r\nblob=zz\r\ncode=abc\r\n"),
      "[d]\r\nname=ansi is not read\r\n",
  };
  for (const auto& file : files) {
    TestRoot root;
    ModuleCopy module(root, "module");
    module.WriteBeside("qfmt.dat", kFormats);
    module.WriteBeside("qctrl.dat", "[common]\r\nproduct=1\r\n");
    module.WriteBeside("qfmtvalue.dat", file);
    module.Load();
    auto save = module.Symbol<int (*)(const char16_t*, const char16_t*)>("SaveTextRecord");
    EXPECT_EQ(save(u"d", u""), 1);
    auto d = module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
    ASSERT_EQ(d->Init(), 1);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.Native(kCache), ec)) {
      ASSERT_EQ(d->DecodeFile(U16(e.path().string()).c_str()), 1);
      std::u16string text = d->GetText();
      EXPECT_NE(text.find(u"&blob=&"), std::u16string::npos) << U8(text);
      EXPECT_EQ(text.find(u"ansi"), std::u16string::npos);
    }
  }
}

TEST_F(WriterTest, DecoderTextAndFiles) {
  auto d = Decoder();
  const uint8_t empty_table[] = {7, 0};
  ASSERT_EQ(d->Decode(empty_table, 2), 1);
  EXPECT_EQ(std::u16string(d->GetText()), u"empty:7");
  EXPECT_EQ(d->Decode(empty_table, 1), 0);
  EXPECT_EQ(std::u16string(d->GetText()), u"");
  EXPECT_EQ(d->Decode(nullptr, 4), 0);

  auto w = Writer();
  w->SetTable(u"t");
  w->AddInt(u"n", -7);
  w->AddString(u"s", u"a&b=c");
  w->AddBinary(u"b", nullptr, 0);
  w->AddInt(u"f", 0);
  ASSERT_EQ(w->SaveToCache(0), 1);
  std::string name = CacheFiles().at(0);
  ASSERT_EQ(d->DecodeFile(U16(name).c_str()), 1);  // a bare name: in the cache folder
  EXPECT_EQ(std::u16string(d->GetText()), u"t:5&n=-7&s=a&b=c&b=&f=0");
  ASSERT_EQ(d->DecodeFile(root_.Wide(std::string(kCache) + "/" + name).c_str()), 1);

  root_.Write(std::string(kCache) + "/big.ich", std::string(2049, '\x07'));
  EXPECT_EQ(d->DecodeFile(u"big.ich"), 0);
  EXPECT_EQ(std::u16string(d->GetText()), u"t:5&n=-7&s=a&b=c&b=&f=0");  // kept
  EXPECT_EQ(d->DecodeFile(u"missing.ich"), 0);
  EXPECT_EQ(d->DecodeFile(nullptr), 0);
  root_.MakeFolder(std::string(kCache) + "/folder.ich");  // a folder, by path or by name
  EXPECT_EQ(d->DecodeFile(root_.Wide(std::string(kCache) + "/folder.ich").c_str()), 0);
  EXPECT_EQ(d->DecodeFile(u"folder.ich"), 0);
  d->ClearText();
  EXPECT_EQ(std::u16string(d->GetText()), u"");
}

TEST_F(WriterTest, ObjectsWithoutInitFailCleanly) {
  module_.Load();
  auto w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  w->SetTable(u"t");
  EXPECT_EQ(w->AddInt(u"n", 1), 1);
  EXPECT_EQ(w->Validate(), 0);
  EXPECT_EQ(w->SaveToCache(1), 0);
  w.reset();
  auto d = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
  const uint8_t record[] = {7, 0};
  EXPECT_EQ(d->Decode(record, 2), 0);
  EXPECT_EQ(d->DecodeFile(u"x.ich"), 0);
}

}  // namespace
}  // namespace qtelrec
