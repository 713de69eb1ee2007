// The spool: a write-ahead log on local disk that holds every accepted request until the store
// has committed it. The HTTP side appends a request and answers "accepted" only once Append
// returns kDurable (its bytes fsync'd); the store's writer reads the durable entries in order,
// commits them, and releases them, and a segment goes once every entry in it is released.
// After a crash the next Open finds what is left and the writer reads it again from the start.
//
// On disk: a folder of segment files "segment-<16 hex digits>.qsp", numbered in order, and a
// "lock" file held (flock) by the one collector that owns the folder, and a "released" file
// that remembers how far the store's commits reached (so that a restart reads again only what
// may not be in the store). A segment starts with
// the 8 bytes "QTSPOOL1" and its number (u64); then entries, each a frame of magic "QSE1"
// (u32), payload length (u32), CRC-32 of the payload (u32), then the payload: kind (u8), seven
// zero bytes, the request id (i64), the time received (i64, UTC seconds), the body as
// received. Little-endian throughout. Each run appends to a segment of its own; a segment is
// closed (fsync'd) once it passes its size, and a torn entry at the end of a segment (a crash
// in the middle of a write) is cut off at Open.
//
// One fsync serves every append that arrived while the previous one ran (group commit with no
// fixed wait). The spool is bounded: an append past `max_bytes` is kFull, and a write or fsync
// that fails (a full or broken disk) is kFailed, its bytes taken back so they are never read.
//
// Thread-safe: any number of appenders; one reader at a time (the store's writer).
#ifndef QTELREC_COLLECTOR_INGEST_SPOOL_H_
#define QTELREC_COLLECTOR_INGEST_SPOOL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtelrec::collector {

enum class EntryKind : uint8_t { kCollection = 1, kLegacy = 2 };

// A place in the spool: a segment's number and an offset in it.
struct SpoolPosition {
  uint64_t segment = 0;
  uint64_t offset = 0;
  bool operator<(const SpoolPosition& o) const {
    return segment != o.segment ? segment < o.segment : offset < o.offset;
  }
  bool operator<=(const SpoolPosition& o) const { return !(o < *this); }
  bool operator==(const SpoolPosition& o) const {
    return segment == o.segment && offset == o.offset;
  }
};

struct SpoolEntry {
  EntryKind kind = EntryKind::kCollection;
  int64_t id = 0;  // fixed when spooled, so that a replay stores the same rows again
  int64_t received_at = 0;
  std::string body;  // as received
  SpoolPosition end;  // set by a reader: the place after the entry
};

// The system calls the spool's writes go through, so that a test can fail one.
struct SpoolSystemCalls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t size);
};
// The table in use (the real calls unless a test replaced them). Not thread-safe to change
// while a spool is in use.
SpoolSystemCalls* SpoolCalls();

class Spool {
 public:
  struct Options {
    std::string folder;
    uint64_t max_bytes = uint64_t{1} << 30;      // everything the spool may hold, in bytes
    uint64_t segment_bytes = uint64_t{64} << 20;  // a segment is closed past this size
  };
  // The largest body an entry may hold.
  static constexpr size_t kMaxBody = size_t{16} << 20;

  // Opens the folder (made when missing; a link or a file is refused), takes its lock, checks
  // the segments left by an earlier run (cutting a torn end) and starts a segment of its own.
  // Null with the reason in `error`.
  static std::unique_ptr<Spool> Open(const Options& options, std::string* error);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  enum class Result { kDurable, kFull, kFailed };
  // Appends one entry and returns once it is on disk (kDurable), or without keeping it: the
  // spool is at its bound (kFull), or the disk refused (kFailed, the reason in `error`).
  Result Append(const SpoolEntry& entry, std::string* error = nullptr);

  // Reads the durable entries in order. One reader at a time.
  class Reader {
   public:
    ~Reader();
    // Appends to `out` the durable entries after the reader's place, up to `max_bytes` of
    // bodies (at least one entry when there is one), waiting until `until` for the first when
    // there is none. Returns how many it read; their end is position(). False when the spool
    // cannot be read (the reason in `error`).
    bool Read(std::vector<SpoolEntry>* out, size_t max_bytes,
              std::chrono::steady_clock::time_point until, std::string* error);
    // The place after the last entry read.
    SpoolPosition position() const { return {segment_, offset_}; }

   private:
    friend class Spool;
    explicit Reader(Spool* spool);
    bool OpenSegment(uint64_t segment, std::string* error);
    Spool* spool_;
    uint64_t segment_ = 0;
    uint64_t offset_ = 0;
    int fd_ = -1;
  };
  // A reader from the oldest entry not yet released.
  std::unique_ptr<Reader> NewReader();

  // The entries before `upto` are in the store (`entries` of them since the last release):
  // every segment that ends at or before it is deleted.
  void Release(SpoolPosition upto, uint64_t entries);

  // Wakes a reader waiting in Read (to stop it).
  void Wake();

  // Bytes held (every segment's size), entries not yet released, and whether appends fail
  // for good (a write failed and its bytes could not be taken back).
  uint64_t bytes() const;
  // Bytes free on the spool's file system.
  uint64_t free_disk_bytes() const;
  uint64_t waiting() const;
  bool broken() const;
  uint64_t max_bytes() const { return options_.max_bytes; }
  // The largest request id among the entries found at Open (0 when none).
  int64_t largest_id_found() const { return largest_id_found_; }

 private:
  struct Segment {
    uint64_t number = 0;
    uint64_t size = 0;  // bytes in the file
    bool closed = false;
  };
  struct Ticket;
  explicit Spool(Options options);
  bool Scan(std::string* error);
  bool StartSegment(std::string* error);  // REQUIRES: mutex_ held, no sync running
  // Makes what is written durable, resolving the waiting appends. REQUIRES: `lock` holds
  // mutex_, no sync running.
  bool SyncLocked(std::unique_lock<std::mutex>& lock);
  // Cuts the segment appended to back to `offset`. REQUIRES: mutex_ held, no sync running.
  void TakeBackLocked(uint64_t offset);
  std::string PathOf(uint64_t number) const;
  // The durable end of a segment; `closed` tells whether more can come. REQUIRES: mutex_.
  bool DurableEnd(uint64_t number, uint64_t* end, bool* closed, bool* exists) const;

  Options options_;
  int folder_fd_ = -1;
  int lock_fd_ = -1;
  int64_t largest_id_found_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable synced_cv_;   // a sync finished
  std::condition_variable durable_cv_;  // durable entries were added
  std::deque<Segment> segments_;        // oldest first; the last is the one appended to
  int active_fd_ = -1;  // -1 between a segment's end and the next one's start
  uint64_t next_number_ = 1;
  uint64_t bytes_ = 0;
  uint64_t waiting_ = 0;
  SpoolPosition written_;  // end of what is written
  SpoolPosition synced_;   // end of what is durable
  SpoolPosition released_;  // end of what the store has committed
  uint64_t written_sequence_ = 0;  // appends written so far
  std::deque<Ticket*> pending_;    // written, waiting for a sync, oldest first
  std::string last_error_;
  bool syncing_ = false;
  bool broken_ = false;
  bool wake_ = false;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_SPOOL_H_
