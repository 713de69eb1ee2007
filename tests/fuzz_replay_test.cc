// Every fuzz target's corpus replayed in every build: each stored input goes through the same
// entry point the fuzzer calls (renamed per target at compile time), so an input that once
// broke a parser stays a test under the sanitizers and on Windows, not only in fuzz runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define QTELREC_FUZZ_ENTRY(name) extern "C" int FuzzOne_##name(const uint8_t* data, size_t size);
QTELREC_FUZZ_ENTRY(record_decode)
QTELREC_FUZZ_ENTRY(key_value_store)
QTELREC_FUZZ_ENTRY(reply_document)
QTELREC_FUZZ_ENTRY(format_catalogue)
QTELREC_FUZZ_ENTRY(sender_reply)
QTELREC_FUZZ_ENTRY(legacy_reply)
QTELREC_FUZZ_ENTRY(registry_file)
QTELREC_FUZZ_ENTRY(collector_request)
QTELREC_FUZZ_ENTRY(archive)
#if QTELREC_REPLAY_POSIX_ONLY
QTELREC_FUZZ_ENTRY(profile_file)
#endif

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"record_decode", FuzzOne_record_decode},
    {"key_value_store", FuzzOne_key_value_store},
    {"reply_document", FuzzOne_reply_document},
    {"format_catalogue", FuzzOne_format_catalogue},
    {"sender_reply", FuzzOne_sender_reply},
    {"legacy_reply", FuzzOne_legacy_reply},
    {"registry_file", FuzzOne_registry_file},
    {"collector_request", FuzzOne_collector_request},
    {"archive", FuzzOne_archive},
#if QTELREC_REPLAY_POSIX_ONLY
    {"profile_file", FuzzOne_profile_file},
#endif
};

fs::path CorpusFolder(const char* target) {
#if defined(_WIN32)
  return fs::u8path(std::string("Z:") + QTELREC_FUZZ_CORPUS) / target;  // Wine's Z: is "/"
#else
  return fs::u8path(QTELREC_FUZZ_CORPUS) / target;
#endif
}

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FuzzReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplayTest, EveryStoredInputAndItsPrefixesPass) {
  const Target& target = GetParam();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CorpusFolder(target.name))) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty()) << "no corpus for " << target.name;
  for (const auto& file : files) {
    SCOPED_TRACE(file.u8string());
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // The whole input, then cut short at a few places: each in a buffer of exactly its size, so
    // that the sanitizers catch any read past its end.
    for (size_t cut : {bytes.size(), bytes.size() / 2, size_t{1}, size_t{0}}) {
      std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
      EXPECT_EQ(target.entry(exact.data(), exact.size()), 0) << "cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzReplayTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
