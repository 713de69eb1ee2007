// The collector's spool: what is appended durable and read back in order, across segments and
// restarts; a torn end cut; the bound; a write or fsync that fails never acknowledged and never
// read; one fsync shared by appends that arrive together; one owner per folder.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/ingest/spool.h"

namespace qtelrec::collector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qtelrec-spool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    options_.folder = root_ + "/spool";
  }
  void TearDown() override {
    *SpoolCalls() = saved_;
    fs::remove_all(root_);
  }

  std::unique_ptr<Spool> Open() {
    std::string error;
    auto spool = Spool::Open(options_, &error);
    EXPECT_NE(spool, nullptr) << error;
    return spool;
  }

  static SpoolEntry Entry(int64_t id, size_t size = 100) {
    SpoolEntry e;
    e.kind = id % 2 == 0 ? EntryKind::kCollection : EntryKind::kLegacy;
    e.id = id;
    e.received_at = 1700000000 + id;
    e.body = std::string(size, static_cast<char>('a' + id % 26));
    return e;
  }

  // Every entry the reader can give now.
  static std::vector<SpoolEntry> ReadAll(Spool::Reader* reader) {
    std::vector<SpoolEntry> out;
    std::string error;
    while (true) {
      size_t before = out.size();
      EXPECT_TRUE(reader->Read(&out, 1 << 20, Clock::now(), &error)) << error;
      if (out.size() == before) return out;
    }
  }

  static std::vector<int64_t> Ids(const std::vector<SpoolEntry>& entries) {
    std::vector<int64_t> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
  }

  size_t SegmentFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(options_.folder)) {
      if (e.path().extension() == ".qsp") ++n;
    }
    return n;
  }

  std::string root_;
  Spool::Options options_;
  SpoolSystemCalls saved_ = *SpoolCalls();
};

TEST_F(SpoolTest, EntriesComeBackInOrderAcrossSegmentsAndRestartsUntilReleased) {
  options_.segment_bytes = 1000;  // a few entries per segment
  std::vector<int64_t> first;
  {
    auto spool = Open();
    for (int64_t id = 1; id <= 20; ++id) {
      ASSERT_EQ(spool->Append(Entry(id)), Spool::Result::kDurable);
      first.push_back(id);
    }
    EXPECT_GE(SegmentFiles(), 3u);
    EXPECT_EQ(spool->waiting(), 20u);
    auto reader = spool->NewReader();
    auto entries = ReadAll(reader.get());
    ASSERT_EQ(Ids(entries), first);
    EXPECT_EQ(entries[4].kind, EntryKind::kLegacy);
    EXPECT_EQ(entries[4].received_at, 1700000005);
    EXPECT_EQ(entries[4].body, std::string(100, 'f'));
    // Nothing released: the process ends as a crash would leave it.
  }
  {
    auto spool = Open();
    EXPECT_EQ(spool->waiting(), 20u);
    EXPECT_EQ(spool->largest_id_found(), 20);
    ASSERT_EQ(spool->Append(Entry(21)), Spool::Result::kDurable);
    auto reader = spool->NewReader();
    auto entries = ReadAll(reader.get());
    first.push_back(21);
    ASSERT_EQ(Ids(entries), first);  // the earlier run's first, then this run's
    // Released up to entry 10: the segments wholly before it go, the rest stays.
    std::vector<SpoolEntry> part;
    auto again = spool->NewReader();
    std::string error;
    while (part.size() < 10) {
      ASSERT_TRUE(again->Read(&part, 1, Clock::now(), &error)) << error;
    }
    uint64_t before = spool->bytes();
    spool->Release(again->position(), part.size());
    EXPECT_LT(spool->bytes(), before);
    EXPECT_EQ(spool->waiting(), 11u);
  }
  auto spool = Open();
  auto entries = ReadAll(spool->NewReader().get());
  ASSERT_FALSE(entries.empty());
  EXPECT_LE(entries.front().id, 11);  // a segment partly released is read again whole
  EXPECT_EQ(entries.back().id, 21);
  auto reader = spool->NewReader();
  ReadAll(reader.get());
  spool->Release(reader->position(), entries.size());
  EXPECT_EQ(spool->waiting(), 0u);
  EXPECT_EQ(SegmentFiles(), 1u);  // only the one appended to stays
}

TEST_F(SpoolTest, ATornEndIsCutAndWhatCameBeforeItStays) {
  {
    auto spool = Open();
    for (int64_t id = 1; id <= 3; ++id) ASSERT_EQ(spool->Append(Entry(id)), Spool::Result::kDurable);
  }
  // The last entry half written, as a crash in the middle of its write leaves it; then a
  // frame whose bytes do not match its CRC-32.
  fs::path segment;
  for (const auto& e : fs::directory_iterator(options_.folder)) {
    if (e.path().extension() == ".qsp") segment = e.path();
  }
  auto size = fs::file_size(segment);
  for (const char* damage : {"half", "crc"}) {
    SCOPED_TRACE(damage);
    fs::path copy = root_ + "/copy";
    fs::remove_all(copy);
    fs::copy(options_.folder, copy);
    fs::path target = copy / segment.filename();
    fs::remove(copy / "lock");
    if (std::string(damage) == "half") {
      fs::resize_file(target, size - 50);
    } else {
      std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size - 10));
      f.put('#');
    }
    Spool::Options options = options_;
    options.folder = copy.string();
    std::string error;
    auto spool = Spool::Open(options, &error);
    ASSERT_NE(spool, nullptr) << error;
    EXPECT_EQ(spool->waiting(), 2u);
    ASSERT_EQ(spool->Append(Entry(4)), Spool::Result::kDurable);
    EXPECT_EQ(Ids(ReadAll(spool->NewReader().get())), (std::vector<int64_t>{1, 2, 4}));
  }
}

TEST_F(SpoolTest, PastItsBoundAnAppendIsRefusedUntilTheStoreHasTakenSome) {
  options_.segment_bytes = 600;
  options_.max_bytes = 2000;
  auto spool = Open();
  int accepted = 0;
  while (spool->Append(Entry(accepted + 1)) == Spool::Result::kDurable) ++accepted;
  EXPECT_GT(accepted, 5);
  EXPECT_LE(spool->bytes(), options_.max_bytes);
  EXPECT_EQ(spool->Append(Entry(99)), Spool::Result::kFull);
  auto reader = spool->NewReader();
  auto entries = ReadAll(reader.get());
  EXPECT_EQ(entries.size(), static_cast<size_t>(accepted));  // the refused one is not there
  spool->Release(reader->position(), entries.size());
  EXPECT_EQ(spool->Append(Entry(100)), Spool::Result::kDurable);
}

// The calls the spool makes, failed on demand.
struct Injected {
  static inline std::atomic<int> fail_writes{0};  // writes to fail from now on
  static inline std::atomic<int> fail_syncs{0};
  static inline std::atomic<int> syncs{0};
  static inline std::atomic<int> writes{0};
  static ssize_t Write(int fd, const void* data, size_t size) {
    ++writes;
    if (fail_writes > 0) {
      --fail_writes;
      // Half of it goes in before the disk is full.
      ssize_t n = ::write(fd, data, size / 2);
      (void)n;
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  }
  static int Sync(int fd) {
    ++syncs;
    if (fail_syncs > 0) {
      --fail_syncs;
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  }
};

TEST_F(SpoolTest, AFailedWriteOrSyncIsNeverAcknowledgedAndNeverRead) {
  auto spool = Open();
  SpoolCalls()->write = Injected::Write;
  SpoolCalls()->fdatasync = Injected::Sync;
  ASSERT_EQ(spool->Append(Entry(1)), Spool::Result::kDurable);
  std::string error;
  Injected::fail_writes = 1;
  EXPECT_EQ(spool->Append(Entry(2), &error), Spool::Result::kFailed);
  EXPECT_NE(error.find("No space left"), std::string::npos) << error;
  ASSERT_EQ(spool->Append(Entry(3)), Spool::Result::kDurable);
  Injected::fail_syncs = 1;
  EXPECT_EQ(spool->Append(Entry(4), &error), Spool::Result::kFailed);
  EXPECT_NE(error.find("cannot sync"), std::string::npos) << error;
  EXPECT_FALSE(spool->broken());
  ASSERT_EQ(spool->Append(Entry(5)), Spool::Result::kDurable);
  EXPECT_EQ(spool->waiting(), 3u);
  EXPECT_EQ(Ids(ReadAll(spool->NewReader().get())), (std::vector<int64_t>{1, 3, 5}));
  spool.reset();
  *SpoolCalls() = saved_;
  // After a restart too.
  EXPECT_EQ(Ids(ReadAll(Open()->NewReader().get())), (std::vector<int64_t>{1, 3, 5}));
}

// The first fsync is held until every appender has written: then one more fsync covers them
// all.
TEST_F(SpoolTest, AppendsThatArriveTogetherShareOneSync) {
  auto spool = Open();
  constexpr int kThreads = 16;
  static std::atomic<int> written{0};
  static std::atomic<int> syncs{0};
  written = 0;
  syncs = 0;
  SpoolCalls()->write = [](int fd, const void* data, size_t size) {
    ssize_t n = ::write(fd, data, size);
    ++written;
    return n;
  };
  SpoolCalls()->fdatasync = [](int fd) {
    if (syncs++ == 0) {
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (written < kThreads && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return ::fdatasync(fd);
  };
  std::vector<std::thread> threads;
  std::atomic<int> durable{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (spool->Append(Entry(i + 1)) == Spool::Result::kDurable) ++durable;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(durable, kThreads);
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(ReadAll(spool->NewReader().get()).size(), static_cast<size_t>(kThreads));
}

TEST_F(SpoolTest, AReaderWaitsForDurableEntriesAndIsWoken) {
  auto spool = Open();
  auto reader = spool->NewReader();
  std::vector<SpoolEntry> out;
  std::string error;
  std::thread appender([&] { spool->Append(Entry(7)); });
  ASSERT_TRUE(reader->Read(&out, 1 << 20, Clock::now() + std::chrono::seconds(60), &error));
  appender.join();
  ASSERT_EQ(Ids(out), (std::vector<int64_t>{7}));
  std::thread waker([&] { spool->Wake(); });
  auto start = Clock::now();
  ASSERT_TRUE(reader->Read(&out, 1 << 20, Clock::now() + std::chrono::seconds(60), &error));
  waker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(SpoolTest, OneCollectorPerFolderAndNeverThroughALink) {
  auto spool = Open();
  std::string error;
  EXPECT_EQ(Spool::Open(options_, &error), nullptr);
  EXPECT_NE(error.find("in use by another collector"), std::string::npos) << error;
  Spool::Options linked = options_;
  linked.folder = root_ + "/link";
  fs::create_directory_symlink(options_.folder, linked.folder);
  EXPECT_EQ(Spool::Open(linked, &error), nullptr);
  EXPECT_NE(error.find("not a link"), std::string::npos) << error;
}

}  // namespace
}  // namespace qtelrec::collector
