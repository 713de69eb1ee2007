// The spool: a write-ahead log on local disk that holds every accepted request until the store
// has committed it. The HTTP side appends a request and answers "accepted" only once the spool
// says it is durable (its bytes fsync'd); the store's writer reads the durable entries in order,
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
// closed once it passes its size, and a torn entry at the end of a segment (a crash in the
// middle of a write) is cut off at Open.
//
// Appends are queued; the spool's own thread writes what is queued in one write and makes it
// durable with one fsync (group commit with no fixed wait: what arrives during a sync goes in
// the next), then tells each append. The spool is bounded: an append past `max_bytes` is kFull
// at once; a write or fsync that fails (a full or broken disk) fails every append it held, its
// bytes taken back so they are never read (when they cannot be, no append follows them: the
// spool is broken, so that a torn frame never hides a later acknowledged one from the restart
// scan).
//
// Thread-safe: any number of appenders; one reader at a time (the store's writer).
#ifndef QTELREC_COLLECTOR_INGEST_SPOOL_H_
#define QTELREC_COLLECTOR_INGEST_SPOOL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The system calls the spool's writes and reads go through, so that a test can fail or count
// them.
struct SpoolSystemCalls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t size);
  ssize_t (*pread)(int fd, void* data, size_t size, off_t at);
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
    // Gives each entry its id as it is written, on the spool's thread (it may block); -1 fails
    // the entry. Empty: entries keep the id they came with.
    std::function<int64_t()> new_id;
    // Durable entries held in memory for the reader, so that it need not read them back from
    // disk, up to about this many bytes; past it the reader reads from disk until it has caught
    // up.
    uint64_t memory_bytes = uint64_t{64} << 20;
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

  enum class Result {
    kDurable,
    kFull,    // at its bound
    kFailed,  // the disk refused, or the spool is broken
    kNoId,    // `new_id` gave none
    kQueued,
  };
  // Told once, on the spool's thread, whether a queued entry is durable (kDurable) or never
  // will be (kFailed, kNoId; with the reason). It must not block: it hands the outcome on.
  using Done = std::function<void(Result result, const std::string& error)>;
  // Queues one entry (kQueued: `done` is called later), or refuses it at once without calling
  // `done`: the spool is at its bound (kFull), or cannot be written (kFailed, the reason in
  // `error`). Never blocks on the disk.
  Result AppendAsync(SpoolEntry entry, Done done, std::string* error = nullptr);
  // Appends one entry and returns once it is on disk (kDurable), or without keeping it: the
  // spool is at its bound (kFull), the disk refused (kFailed), or no id was to be had (kNoId),
  // the reason in `error`.
  Result Append(const SpoolEntry& entry, std::string* error = nullptr);

  // Reads the durable entries in order. One reader at a time.
  class Reader {
   public:
    ~Reader();
    // Appends to `out` the durable entries after the reader's place, up to `max_bytes` of
    // bodies (at least one entry when there is one), waiting until `until` for the first when
    // there is none; from memory while the spool holds them there, else from disk. Their end is position(). False when the spool cannot be read (the reason
    // in `error`).
    bool Read(std::vector<SpoolEntry>* out, size_t max_bytes,
              std::chrono::steady_clock::time_point until, std::string* error);
    // The place after the last entry read.
    SpoolPosition position() const { return {segment_, offset_}; }

   private:
    friend class Spool;
    explicit Reader(Spool* spool);
    bool OpenSegment(uint64_t segment, std::string* error);
    // Takes the entries the spool holds in memory from the reader's place. REQUIRES: the
    // spool's mutex_.
    bool TakeHeld(std::vector<SpoolEntry>* out, size_t max_bytes);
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
    uint64_t size = 0;  // durable bytes in the file
    bool closed = false;
  };
  struct Pending {
    SpoolEntry entry;
    Done done;
  };
  // A durable entry held for the reader: it follows the place `after`.
  struct Held {
    SpoolPosition after;
    SpoolEntry entry;
    uint64_t bytes;
  };
  explicit Spool(Options options);
  bool Scan(std::string* error);
  // Makes, writes and syncs a new segment's header, and closes the one before. The spool's
  // thread (or Open, before it runs) only; takes mutex_ itself.
  bool StartSegment(std::string* error);
  // The spool's thread: writes and syncs the queued entries, group by group.
  void Run();
  // Writes one group at the end of the active segment and syncs it; false with the reason.
  // The spool's thread only.
  bool WriteGroup(const std::string& frames, std::string* error);
  // Cuts the active segment back to `offset` (what was durable before a failed write). The
  // spool's thread only; false when it cannot (the spool is then broken).
  bool TakeBack(uint64_t offset, std::string* error);
  // When the store has all of the active segment, a new one takes its place so that its room
  // on disk comes back. The spool's thread only.
  void RecycleIfReleased();
  // Deletes the closed segments the store has all of, oldest first. REQUIRES: mutex_.
  void DropReleasedLocked();
  // Keeps the group's durable entries (just written at the end of the active segment) in
  // memory for the reader, while there is room. REQUIRES: mutex_.
  void Hold(std::vector<Pending>* group, const std::vector<Result>& results);
  std::string PathOf(uint64_t number) const;
  // The durable end of a segment; `closed` tells whether more can come. REQUIRES: mutex_.
  bool DurableEnd(uint64_t number, uint64_t* end, bool* closed, bool* exists) const;

  Options options_;
  int folder_fd_ = -1;
  int lock_fd_ = -1;
  int64_t largest_id_found_ = 0;
  int active_fd_ = -1;  // the spool's thread's; -1 while no segment could be started
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable queued_cv_;   // appends queued, a release to act on, or a stop
  std::condition_variable durable_cv_;  // durable entries were added
  std::deque<Segment> segments_;        // oldest first; the last is the one appended to
  uint64_t next_number_ = 1;
  uint64_t bytes_ = 0;         // durable bytes of every segment
  uint64_t unwritten_ = 0;     // bytes of the frames queued or being written
  uint64_t waiting_ = 0;       // durable entries not yet released
  SpoolPosition released_;     // end of what the store has committed
  std::vector<Pending> queue_;  // queued, not yet taken by the spool's thread
  std::deque<Held> held_;       // the newest durable entries, in order, for the reader
  uint64_t held_bytes_ = 0;
  bool holding_ = true;         // false from an entry that found no room until the reader caught up
  SpoolPosition durable_end_;   // the end of the newest durable entry
  std::string last_error_;
  bool recycle_ = false;  // a release may have freed the active segment
  bool stopping_ = false;
  bool broken_ = false;
  bool wake_ = false;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_SPOOL_H_
