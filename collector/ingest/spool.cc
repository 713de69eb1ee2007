#include "collector/ingest/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

constexpr char kSegmentMagic[8] = {'Q', 'T', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr uint32_t kEntryMagic = 0x31455351;  // "QSE1"
constexpr uint64_t kSegmentHeader = 16;
constexpr size_t kFrameHeader = 12;
constexpr size_t kPayloadHeader = 24;  // kind, seven zero bytes, id, time received

SpoolSystemCalls g_calls = {::write, ::fdatasync, ::ftruncate, ::pread};

void Put(std::string* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t Get(const char* data, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[i]);
  return v;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of it, or false with errno set.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = SpoolCalls()->write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, char* data, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t n = g_calls.pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// The bytes an entry takes in a segment.
uint64_t FrameSize(const SpoolEntry& entry) {
  return kFrameHeader + kPayloadHeader + entry.body.size();
}

// Appends one entry's frame and payload to `out`.
void AppendFrame(const SpoolEntry& entry, std::string* out) {
  size_t at = out->size();
  Put(out, kEntryMagic, 4);
  Put(out, kPayloadHeader + entry.body.size(), 4);
  Put(out, 0, 4);  // the CRC-32, once the payload is there
  out->push_back(static_cast<char>(entry.kind));
  out->append(7, '\0');
  Put(out, static_cast<uint64_t>(entry.id), 8);
  Put(out, static_cast<uint64_t>(entry.received_at), 8);
  out->append(entry.body);
  uint32_t crc = platform::Crc32(out->data() + at + kFrameHeader, out->size() - at - kFrameHeader);
  for (int i = 0; i < 4; ++i) (*out)[at + 8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

// Reads the entry at `at` of a segment `size` bytes long: true with its frame's length, false
// when there is none whole and sound there.
bool ReadEntry(int fd, uint64_t at, uint64_t size, SpoolEntry* entry, uint64_t* length) {
  if (size - at < kFrameHeader) return false;
  char header[kFrameHeader];
  if (!ReadAt(fd, header, sizeof header, at)) return false;
  uint64_t payload_size = Get(header + 4, 4);
  if (Get(header, 4) != kEntryMagic || payload_size < kPayloadHeader ||
      payload_size > kPayloadHeader + Spool::kMaxBody ||
      size - at - kFrameHeader < payload_size) {
    return false;
  }
  std::string payload(payload_size, '\0');
  if (!ReadAt(fd, payload.data(), payload.size(), at + kFrameHeader) ||
      platform::Crc32(payload.data(), payload.size()) != Get(header + 8, 4)) {
    return false;
  }
  uint8_t kind = static_cast<uint8_t>(payload[0]);
  if (kind != static_cast<uint8_t>(EntryKind::kCollection) &&
      kind != static_cast<uint8_t>(EntryKind::kLegacy)) {
    return false;
  }
  entry->kind = static_cast<EntryKind>(kind);
  entry->id = static_cast<int64_t>(Get(payload.data() + 8, 8));
  entry->received_at = static_cast<int64_t>(Get(payload.data() + 16, 8));
  entry->body.assign(payload, kPayloadHeader, std::string::npos);
  *length = kFrameHeader + payload_size;
  return true;
}

// "segment-<16 hex digits>.qsp": its number.
bool SegmentNumber(const char* name, uint64_t* number) {
  size_t n = std::strlen(name);
  if (n != 8 + 16 + 4 || std::strncmp(name, "segment-", 8) != 0 ||
      std::strcmp(name + 24, ".qsp") != 0) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 8; i < 24; ++i) {
    char c = name[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *number = v;
  return true;
}

// A regular file in the folder, never through a link.
int OpenIn(int folder, const std::string& name, int flags) {
  int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

SpoolSystemCalls* SpoolCalls() { return &g_calls; }

Spool::Spool(Options options) : options_(std::move(options)) {}

Spool::~Spool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_cv_.notify_all();
  if (thread_.joinable()) thread_.join();  // what was queued is written first
  if (active_fd_ >= 0) ::close(active_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with it
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string Spool::PathOf(uint64_t number) const {
  char name[32];
  std::snprintf(name, sizeof name, "segment-%016" PRIx64 ".qsp", number);
  return name;
}

std::unique_ptr<Spool> Spool::Open(const Options& options, std::string* error) {
  std::unique_ptr<Spool> spool(new Spool(options));
  const std::string& folder = options.folder;
  if (folder.empty()) {
    *error = "no spool folder";
    return nullptr;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("cannot make the spool folder " + folder);
    return nullptr;
  }
  spool->folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (spool->folder_fd_ < 0) {
    *error = Errno("cannot open the spool folder " + folder + " (it must be a folder, not a link)");
    return nullptr;
  }
  spool->lock_fd_ = OpenIn(spool->folder_fd_, "lock", O_RDWR | O_CREAT);
  if (spool->lock_fd_ < 0) {
    *error = Errno("cannot open " + folder + "/lock");
    return nullptr;
  }
  if (::flock(spool->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "the spool folder " + folder + " is in use by another collector";
    return nullptr;
  }
  if (!spool->Scan(error) || !spool->StartSegment(error)) return nullptr;
  try {
    Spool* s = spool.get();
    spool->thread_ = std::thread([s] { s->Run(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the spool's thread: ") + e.what();
    return nullptr;
  }
  return spool;
}

bool Spool::Scan(std::string* error) {
  // Where the store's commits had reached (best effort: without it everything is read again).
  int marker = OpenIn(folder_fd_, "released", O_RDONLY);
  if (marker >= 0) {
    char bytes[16];
    if (ReadAt(marker, bytes, sizeof bytes, 0)) released_ = {Get(bytes, 8), Get(bytes + 8, 8)};
    ::close(marker);
  }
  std::vector<uint64_t> numbers;
  int listing = ::dup(folder_fd_);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    *error = Errno("cannot list the spool folder " + options_.folder);
    return false;
  }
  ::rewinddir(dir);
  while (struct dirent* e = ::readdir(dir)) {
    uint64_t number = 0;
    if (SegmentNumber(e->d_name, &number)) numbers.push_back(number);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t number : numbers) {
    std::string name = PathOf(number);
    int fd = OpenIn(folder_fd_, name, O_RDWR);
    if (fd < 0) {
      *error = Errno("cannot open " + options_.folder + "/" + name);
      return false;
    }
    struct stat st;
    ::fstat(fd, &st);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    char header[kSegmentHeader];
    if (size < kSegmentHeader || !ReadAt(fd, header, sizeof header, 0) ||
        std::memcmp(header, kSegmentMagic, 8) != 0 || Get(header + 8, 8) != number) {
      // Made but never written to (a crash while it was started): nothing in it was accepted.
      ::close(fd);
      if (size < kSegmentHeader) {
        ::unlinkat(folder_fd_, name.c_str(), 0);
        continue;
      }
      *error = options_.folder + "/" + name + " is not a spool segment";
      return false;
    }
    uint64_t at = kSegmentHeader;
    SpoolEntry entry;
    uint64_t length = 0;
    uint64_t entries = 0;
    while (ReadEntry(fd, at, size, &entry, &length)) {
      at += length;
      if (released_ < SpoolPosition{number, at}) ++entries;
      largest_id_found_ = std::max(largest_id_found_, entry.id);
    }
    if (at < size) {
      // A torn end: an entry whose write a crash cut short was never acknowledged.
      if (g_calls.ftruncate(fd, static_cast<off_t>(at)) != 0 || g_calls.fdatasync(fd) != 0) {
        *error = Errno("cannot cut the torn end of " + options_.folder + "/" + name);
        ::close(fd);
        return false;
      }
    }
    ::close(fd);
    segments_.push_back(Segment{number, at, true});
    bytes_ += at;
    waiting_ += entries;
  }
  return true;
}

bool Spool::StartSegment(std::string* error) {
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = std::max(next_number_, segments_.empty() ? 1 : segments_.back().number + 1);
    next_number_ = number + 1;
  }
  std::string name = PathOf(number);
  int fd = OpenIn(folder_fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
  if (fd < 0) {
    *error = Errno("cannot make " + options_.folder + "/" + name);
    return false;
  }
  std::string header(kSegmentMagic, sizeof kSegmentMagic);
  Put(&header, number, 8);
  // The header and the file's name are durable before any entry goes in.
  if (!WriteAll(fd, header.data(), header.size()) || g_calls.fdatasync(fd) != 0 ||
      ::fsync(folder_fd_) != 0) {
    *error = Errno("cannot start " + options_.folder + "/" + name);
    ::close(fd);
    ::unlinkat(folder_fd_, name.c_str(), 0);
    return false;
  }
  int before = active_fd_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (before >= 0) segments_.back().closed = true;
    segments_.push_back(Segment{number, kSegmentHeader, false});
    bytes_ += kSegmentHeader;
    // Where a reader that has read everything stands once it has moved on to this segment.
    durable_end_ = {number, kSegmentHeader};
  }
  durable_cv_.notify_all();  // a reader at the end of the segment before goes on to this one
  active_fd_ = fd;
  if (before >= 0) ::close(before);
  return true;
}

bool Spool::TakeBack(uint64_t offset, std::string* error) {
  if (g_calls.ftruncate(active_fd_, static_cast<off_t>(offset)) == 0 &&
      g_calls.fdatasync(active_fd_) == 0) {
    return true;
  }
  *error += std::string("; cannot take back what was written: ") + std::strerror(errno);
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;  // the bytes may stay: no append may follow them
  return false;
}

namespace {

// About what an entry held in memory takes.
uint64_t HeldBytes(const SpoolEntry& entry) { return sizeof(SpoolEntry) + entry.body.size(); }

}  // namespace

void Spool::Hold(std::vector<Pending>* group, const std::vector<Result>& results) {
  // The group went to the end of the active segment, in order.
  uint64_t number = segments_.back().number;
  uint64_t end = segments_.back().size;
  for (size_t i = group->size(); i-- > 0;) {
    if (results[i] == Result::kDurable) {
      (*group)[i].entry.end = {number, end};
      end -= FrameSize((*group)[i].entry);
    }
  }
  for (size_t i = 0; i < group->size(); ++i) {
    if (results[i] != Result::kDurable) continue;
    SpoolEntry& entry = (*group)[i].entry;
    SpoolPosition after = durable_end_;
    durable_end_ = entry.end;
    if (!holding_) continue;
    uint64_t bytes = HeldBytes(entry);
    if (held_bytes_ + bytes > options_.memory_bytes) {
      holding_ = false;  // the reader reads from disk until it has caught up
      continue;
    }
    held_bytes_ += bytes;
    held_.push_back(Held{after, std::move(entry), bytes});
  }
}

bool Spool::WriteGroup(const std::string& frames, std::string* error) {
  uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offset = segments_.back().size;
  }
  if (!WriteAll(active_fd_, frames.data(), frames.size())) {
    *error = Errno("cannot write to the spool");
    TakeBack(offset, error);  // a partial frame never stays
    return false;
  }
  if (g_calls.fdatasync(active_fd_) != 0) {
    // What the failed sync covered may or may not be on disk: all of it is taken back, so that
    // it is never read.
    *error = Errno("cannot sync the spool");
    TakeBack(offset, error);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  segments_.back().size += frames.size();
  bytes_ += frames.size();
  return true;
}

void Spool::DropReleasedLocked() {
  while (!segments_.empty()) {
    const Segment& s = segments_.front();
    if (!s.closed || !(SpoolPosition{s.number, s.size} <= released_)) break;
    ::unlinkat(folder_fd_, PathOf(s.number).c_str(), 0);
    bytes_ -= s.size;
    segments_.pop_front();
  }
}

void Spool::RecycleIfReleased() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recycle_ = false;
    if (active_fd_ < 0 || segments_.empty()) return;
    Segment& last = segments_.back();
    if (last.closed || last.size <= kSegmentHeader ||
        !(SpoolPosition{last.number, last.size} <= released_)) {
      return;
    }
    // Closed and wholly in the store: it goes (before a new one is made, which a full disk
    // would not let happen).
    last.closed = true;
    DropReleasedLocked();
  }
  ::close(active_fd_);
  active_fd_ = -1;
  std::string why;
  StartSegment(&why);  // when it cannot be made now, the next write tries again
}

void Spool::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    queued_cv_.wait(lock, [this] { return !queue_.empty() || recycle_ || stopping_; });
    if (recycle_) {
      lock.unlock();
      RecycleIfReleased();
      lock.lock();
      continue;
    }
    if (queue_.empty()) return;  // stopping, and everything queued is written
    std::vector<Pending> group;
    group.swap(queue_);
    bool broken = broken_;
    std::string error = broken ? "the spool cannot be written: " + last_error_ : std::string();
    lock.unlock();

    // Ids and frames; an entry that gets no id fails alone.
    uint64_t bytes = 0;
    std::vector<Result> results(group.size(), Result::kFailed);
    std::vector<std::string> reasons(group.size());
    std::string frames;
    size_t framed = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      SpoolEntry& entry = group[i].entry;
      bytes += FrameSize(entry);
      if (broken) continue;
      if (options_.new_id) entry.id = options_.new_id();
      if (entry.id < 0) {
        results[i] = Result::kNoId;
        reasons[i] = "no request id can be reserved now";
        continue;
      }
      AppendFrame(entry, &frames);
      results[i] = Result::kDurable;
      ++framed;
    }
    bool written = framed == 0;
    if (!broken && framed > 0) {
      // A new segment when none could be started before, or past the segment's size.
      bool start = active_fd_ < 0;
      if (!start) {
        std::lock_guard<std::mutex> hold(mutex_);
        start = segments_.back().size > kSegmentHeader &&
                segments_.back().size + frames.size() > options_.segment_bytes;
      }
      written = (!start || StartSegment(&error)) && WriteGroup(frames, &error);
    }
    lock.lock();
    unwritten_ -= bytes;
    if (written) {
      waiting_ += framed;
      if (framed > 0) Hold(&group, results);
    } else if (!broken) {
      last_error_ = error;
    }
    lock.unlock();
    if (written && framed > 0) durable_cv_.notify_all();
    for (size_t i = 0; i < group.size(); ++i) {
      Result result = results[i] == Result::kDurable && !written ? Result::kFailed : results[i];
      group[i].done(result, result == Result::kDurable ? std::string()
                            : reasons[i].empty()            ? error
                                                            : reasons[i]);
    }
    group.clear();  // what the appends handed over goes before the lock is taken again
    lock.lock();
  }
}

Spool::Result Spool::AppendAsync(SpoolEntry entry, Done done, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return Result::kFailed;
  };
  if (entry.body.size() > kMaxBody) return fail("too large for the spool");
  uint64_t size = FrameSize(entry);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) return fail("the spool cannot be written: " + last_error_);
    if (stopping_) return fail("the spool is closing");
    if (bytes_ + unwritten_ + size > options_.max_bytes) return Result::kFull;
    unwritten_ += size;
    first = queue_.empty();
    queue_.push_back(Pending{std::move(entry), std::move(done)});
  }
  // The spool's thread sleeps only while nothing is queued: one wake-up per group.
  if (first) queued_cv_.notify_one();
  return Result::kQueued;
}

Spool::Result Spool::Append(const SpoolEntry& entry, std::string* error) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable told;
    bool done = false;
    Result result = Result::kFailed;
    std::string why;
  };
  auto outcome = std::make_shared<Outcome>();
  std::string why;
  Result result = AppendAsync(
      entry,
      [outcome](Result r, const std::string& e) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->done = true;
        outcome->result = r;
        outcome->why = e;
        outcome->told.notify_all();
      },
      &why);
  if (result == Result::kQueued) {
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->told.wait(lock, [&] { return outcome->done; });
    result = outcome->result;
    why = outcome->why;
  }
  if ((result == Result::kFailed || result == Result::kNoId) && error != nullptr) *error = why;
  return result;
}

bool Spool::DurableEnd(uint64_t number, uint64_t* end, bool* closed, bool* exists) const {
  for (const Segment& s : segments_) {
    if (s.number != number) continue;
    *exists = true;
    *closed = s.closed;
    *end = s.size;
    return true;
  }
  *exists = false;
  *end = 0;
  *closed = true;
  return false;
}

std::unique_ptr<Spool::Reader> Spool::NewReader() {
  std::unique_ptr<Reader> reader(new Reader(this));
  std::lock_guard<std::mutex> lock(mutex_);
  SpoolPosition from{segments_.empty() ? next_number_ : segments_.front().number, kSegmentHeader};
  from = std::max(from, released_);
  reader->segment_ = from.segment;
  reader->offset_ = from.offset;
  return reader;
}

Spool::Reader::Reader(Spool* spool) : spool_(spool) {}

Spool::Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

bool Spool::Reader::OpenSegment(uint64_t segment, std::string* error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = OpenIn(spool_->folder_fd_, spool_->PathOf(segment), O_RDONLY);
  if (fd_ < 0) {
    *error = Errno("cannot read " + spool_->options_.folder + "/" + spool_->PathOf(segment));
    return false;
  }
  segment_ = segment;
  offset_ = kSegmentHeader;
  return true;
}

bool Spool::Reader::TakeHeld(std::vector<SpoolEntry>* out, size_t max_bytes) {
  std::deque<Held>& held = spool_->held_;
  SpoolPosition at{segment_, offset_};
  // What the reader has read from disk already.
  while (!held.empty() && held.front().entry.end <= at) {
    spool_->held_bytes_ -= held.front().bytes;
    held.pop_front();
  }
  if (held.empty() || !(held.front().after == at)) return false;
  size_t taken = 0;
  while (!held.empty() && held.front().after == at && (taken == 0 || taken < max_bytes)) {
    Held& h = held.front();
    at = h.entry.end;
    taken += h.entry.body.size() + 1;
    spool_->held_bytes_ -= h.bytes;
    out->push_back(std::move(h.entry));
    held.pop_front();
  }
  if (at.segment != segment_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  segment_ = at.segment;
  offset_ = at.offset;
  return true;
}

bool Spool::Reader::Read(std::vector<SpoolEntry>* out, size_t max_bytes,
                         std::chrono::steady_clock::time_point until, std::string* error) {
  uint64_t end = 0;
  {
    std::unique_lock<std::mutex> lock(spool_->mutex_);
    while (true) {
      if (TakeHeld(out, max_bytes)) return true;
      bool closed = false, exists = false;
      spool_->DurableEnd(segment_, &end, &closed, &exists);
      if (exists && offset_ < end) break;
      // At the end of a closed segment (or of one already released): on to the next.
      uint64_t next = 0;
      for (const Segment& s : spool_->segments_) {
        if (s.number > segment_) {
          next = s.number;
          break;
        }
      }
      if (!exists && fd_ >= 0) {
        ::close(fd_);  // a segment released and deleted: its room on disk comes back
        fd_ = -1;
      }
      if ((!exists || closed) && next != 0) {
        lock.unlock();
        if (!OpenSegment(next, error)) return false;
        lock.lock();
        continue;
      }
      if (spool_->wake_) {
        spool_->wake_ = false;
        return true;
      }
      if (spool_->durable_cv_.wait_until(lock, until) == std::cv_status::timeout) return true;
    }
  }
  if (fd_ < 0) {
    uint64_t offset = offset_;
    if (!OpenSegment(segment_, error)) return false;
    offset_ = offset;
  }
  size_t taken = 0;
  while (offset_ < end && (taken == 0 || taken < max_bytes)) {
    SpoolEntry entry;
    uint64_t length = 0;
    if (!ReadEntry(fd_, offset_, end, &entry, &length)) {
      *error = "an entry of " + spool_->options_.folder + "/" + spool_->PathOf(segment_) +
               " at offset " + std::to_string(offset_) + " cannot be read";
      return false;
    }
    offset_ += length;
    entry.end = {segment_, offset_};
    taken += entry.body.size() + 1;
    out->push_back(std::move(entry));
  }
  // Caught up with what is durable: what comes next is held in memory again.
  std::lock_guard<std::mutex> lock(spool_->mutex_);
  if (spool_->held_.empty() && !spool_->holding_ &&
      SpoolPosition{segment_, offset_} == spool_->durable_end_) {
    spool_->holding_ = true;
  }
  return true;
}

void Spool::Release(SpoolPosition upto, uint64_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ -= std::min(waiting_, entries);
  if (released_ < upto) {
    released_ = upto;
    // Remembered for the next start (written aside and renamed, never fsync'd: a marker lost in
    // a crash only makes the next start read more again, and the store keeps no row twice).
    std::string bytes;
    Put(&bytes, released_.segment, 8);
    Put(&bytes, released_.offset, 8);
    int fd = OpenIn(folder_fd_, "released.new", O_WRONLY | O_CREAT | O_TRUNC);
    if (fd >= 0) {
      bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (written) ::renameat(folder_fd_, "released.new", folder_fd_, "released");
    }
  }
  DropReleasedLocked();
  // The segment appended to, once the store has all of it, makes way for a new one (on the
  // spool's thread), so that its room on disk comes back: a full disk frees up as the store
  // catches up.
  if (!segments_.empty()) {
    const Segment& last = segments_.back();
    if (!last.closed && last.size > kSegmentHeader &&
        SpoolPosition{last.number, last.size} <= released_) {
      recycle_ = true;
      queued_cv_.notify_one();
    }
  }
}

void Spool::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = true;
  durable_cv_.notify_all();
}

uint64_t Spool::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_ + unwritten_;
}

uint64_t Spool::free_disk_bytes() const {
  struct statvfs st;
  if (::fstatvfs(folder_fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t Spool::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

bool Spool::broken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

}  // namespace qtelrec::collector
