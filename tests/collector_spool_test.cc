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
  // The segment appended to, wholly released, makes way for a new one before the next append.
  ASSERT_EQ(spool->Append(Entry(22)), Spool::Result::kDurable);
  EXPECT_EQ(SegmentFiles(), 1u);
  EXPECT_EQ(Ids(ReadAll(spool->NewReader().get())), (std::vector<int64_t>{22}));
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

// What the appends that share one sync are told, and when.
struct Group {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool in_first_sync = false;
  static inline bool release = false;
  static inline int syncs = 0;
  static inline int writes = 0;
  static inline int told = 0;
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    in_first_sync = release = false;
    syncs = writes = told = 0;
  }
  static ssize_t Write(int fd, const void* data, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++writes;
    }
    return ::write(fd, data, size);
  }
  // The first sync waits until the test lets it go.
  static int Sync(int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    if (syncs++ == 0) {
      in_first_sync = true;
      changed.notify_all();
      changed.wait(lock, [] { return release; });
    }
    lock.unlock();
    return ::fdatasync(fd);
  }
};

// Appends queued while a sync runs go out in one write and one sync after it, each told once
// it is durable, none before; the append queued alone before them had its own.
TEST_F(SpoolTest, AppendsThatArriveTogetherShareOneSync) {
  auto spool = Open();
  Group::Reset();
  SpoolCalls()->write = Group::Write;
  SpoolCalls()->fdatasync = Group::Sync;
  constexpr int kAppends = 16;
  std::vector<Spool::Result> results(kAppends + 1, Spool::Result::kQueued);
  auto append = [&](int id) {
    Spool::Result queued = spool->AppendAsync(Entry(id), [&results, id](Spool::Result r,
                                                                     const std::string&) {
      std::lock_guard<std::mutex> lock(Group::mutex);
      results[id] = r;
      ++Group::told;
      Group::changed.notify_all();
    });
    EXPECT_EQ(queued, Spool::Result::kQueued);
  };
  append(1);
  {
    std::unique_lock<std::mutex> lock(Group::mutex);
    ASSERT_TRUE(Group::changed.wait_for(lock, std::chrono::seconds(60),
                                        [] { return Group::in_first_sync; }));
  }
  for (int id = 2; id <= kAppends; ++id) append(id);
  {
    std::unique_lock<std::mutex> lock(Group::mutex);
    EXPECT_EQ(Group::told, 0) << "told before its sync was done";
    Group::release = true;
    Group::changed.notify_all();
    ASSERT_TRUE(Group::changed.wait_for(lock, std::chrono::seconds(60),
                                        [] { return Group::told == kAppends; }));
    EXPECT_EQ(Group::syncs, 2);
    EXPECT_EQ(Group::writes, 2);
  }
  for (int id = 1; id <= kAppends; ++id) EXPECT_EQ(results[id], Spool::Result::kDurable) << id;
  EXPECT_EQ(ReadAll(spool->NewReader().get()).size(), static_cast<size_t>(kAppends));
}

// With an id source, each entry gets its id as it is written, in order; one that gets none
// fails alone and is never read.
TEST_F(SpoolTest, IdsAreGivenAsEntriesAreWrittenAndOneWithoutFailsAlone) {
  std::atomic<int64_t> next{100};
  options_.new_id = [&next] {
    int64_t id = ++next;
    return id == 103 ? -1 : id;
  };
  auto spool = Open();
  std::string error;
  for (int i = 0; i < 4; ++i) {
    Spool::Result result = spool->Append(Entry(1), &error);
    EXPECT_EQ(result, i == 2 ? Spool::Result::kNoId : Spool::Result::kDurable) << i;
  }
  EXPECT_NE(error.find("no request id"), std::string::npos) << error;
  EXPECT_EQ(Ids(ReadAll(spool->NewReader().get())), (std::vector<int64_t>{101, 102, 104}));
  EXPECT_EQ(spool->waiting(), 3u);
}

// Reads from disk, counted.
struct DiskReads {
  static inline std::atomic<int> count{0};
  static ssize_t Pread(int fd, void* data, size_t size, off_t at) {
    ++count;
    return ::pread(fd, data, size, at);
  }
};

// What was appended in this run comes to the reader from memory (the same entries, at the same
// places, as from disk), while it fits: past the spool's memory the reader goes to disk until
// it has caught up, then takes from memory again.
TEST_F(SpoolTest, TheReaderTakesThisRunsEntriesFromMemoryWhileTheyFit) {
  // Room for two entries.
  options_.memory_bytes = 2 * (sizeof(SpoolEntry) + 100) + 50;
  auto spool = Open();
  SpoolCalls()->pread = DiskReads::Pread;
  DiskReads::count = 0;
  for (int64_t id = 1; id <= 6; ++id) ASSERT_EQ(spool->Append(Entry(id)), Spool::Result::kDurable);
  auto reader = spool->NewReader();
  std::vector<SpoolEntry> entries;
  std::string error;
  // One at a time: two from memory, then the disk.
  std::vector<int> reads;
  for (int i = 0; i < 6; ++i) {
    size_t before = entries.size();
    ASSERT_TRUE(reader->Read(&entries, 1, Clock::now(), &error)) << error;
    ASSERT_EQ(entries.size(), before + 1);
    reads.push_back(DiskReads::count.exchange(0));
  }
  EXPECT_EQ(reads[0] + reads[1], 0);
  for (int i = 2; i < 6; ++i) EXPECT_GT(reads[i], 0) << i;
  // Caught up: what comes next is held again.
  for (int64_t id = 7; id <= 8; ++id) ASSERT_EQ(spool->Append(Entry(id)), Spool::Result::kDurable);
  for (auto& e : ReadAll(reader.get())) entries.push_back(std::move(e));
  EXPECT_EQ(DiskReads::count.load(), 0);
  ASSERT_EQ(Ids(entries), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  spool.reset();
  auto again = Open();
  auto from_disk = ReadAll(again->NewReader().get());
  ASSERT_EQ(from_disk.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].end, from_disk[i].end) << i;
    EXPECT_EQ(entries[i].body, from_disk[i].body) << i;
    EXPECT_EQ(entries[i].kind, from_disk[i].kind) << i;
    EXPECT_EQ(entries[i].received_at, from_disk[i].received_at) << i;
  }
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
