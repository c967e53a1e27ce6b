// Journal: the write-ahead log of the job store, and the files it keeps.
//
// It keeps, in one folder, a text per key (a job's JSON under its id) in
// the file <key>.json, and writes every change to a journal before it
// reaches that file, as LevelDB writes its log before its tables. The store
// (job_store.h) owns what a text means; the journal knows keys and texts.
//
// Files of the folder:
//   LOCK          held (flock) for as long as a Journal is open on the folder:
//                 one process, and one open, per folder. It holds the
//                 holder's process id, for the message of a second opener.
//   journal.<n>   the frames (journal_format.h) of generation n.
//   live.mark     the oldest live generation, a decimal number (LevelDB's
//                 log number): a journal below it is never replayed, whatever
//                 it holds and whenever it can be read again. Missing in a
//                 folder an older build wrote: every journal there is live.
//   <key>.json    the text of each key, written from the journal.
//
// The durability order. A change goes through these steps in this order;
// what a failed step means:
//   1. Append. The change's frame is appended to the current journal (one
//      write) under the journal's lock, and from then on lookup() gives its
//      text (readers see it at once). Fails: the change is refused, nothing
//      of it is seen, and the frame is cut off again; a frame that cannot be
//      cut off breaks the journal, as a failed sync does.
//   2. Sync. commit() syncs the journal once for every change appended
//      before it (the first waiter syncs, the others wait for that sync, and
//      those that come meanwhile share the next: LevelDB's group of
//      writers); then the change is reported written. Fails: the journal is
//      broken, and the failure is sticky: every change appended since the
//      last good sync gets the error (never a later sync of the same file:
//      after a failed fsync the kernel may have dropped those pages). The
//      journal takes no change until it has begun a new journal, written
//      into it what readers see that is not yet in the files (every pending
//      text), and synced it (repair(): at once, and again every time the
//      store's retry thread asks). A change its caller was told failed may
//      so still be there, whole.
//   3. Job file. Once synced, a text is written to <key>.json (temporary
//      file, rename; not synced) and a removal removes the file; until then
//      lookup() gives it. Fails: the text stays pending (readers still see
//      it, the journal keeps it) and is tried again after every sync; it is
//      logged once until it is written.
//   4. Checkpoint. Once the live journals hold checkpointBytes, the next
//      sync first begins a new journal (its name synced) and syncs the old
//      one; texts that still cannot be written to their files are copied
//      into the new journal (they stay live there); then a thread syncs the
//      copies, every job file written since the last checkpoint and the
//      folder. Fails: the live mark stays where it is and the old journals
//      stay live (replayed at the next start); the files of the checkpoint
//      are written afresh from a copy in the current journal (a file whose
//      sync failed is never trusted to a later sync), and the next
//      checkpoint comes once another checkpointBytes have been written.
//   5. Live mark. live.mark is replaced atomically (temporary file,
//      sync, rename, folder sync) by the new journal's generation. Fails: as
//      for 4, the old journals stay live.
//   6. Old journals go. Every journal below the mark is removed. Fails: it
//      is logged once and never replayed; each start tries to remove it
//      again.
// Opening (recovery): LOCK is taken; the live journals are read in order,
// the last frame of each key winning (a damaged stretch is skipped and
// logged, the frames after it kept; a tail that holds no whole frame was
// never reported written); what they hold is written into a new journal,
// which is synced; the mark moves to it and the old journals go (5, 6); the
// texts are then written to their files (3). A journal that cannot be read
// is passed over (logged), and the mark moves past it: it never comes back.
// When the new journal cannot be written, the old ones stay live and the
// texts pending. close() syncs the last texts and every file, and moves the
// mark past every journal, so the next start replays nothing.
//
// Locking: mu_ guards every member declared after it. Frames are written
// under it (so appends and what lookup() gives agree); syncs, job-file
// writes and checkpoints run without it, by the one thread that holds the
// flush token (flushing_, taken under mu_), so that they run one at a time
// and in order. A caller that holds a lock of its own (the store's) takes
// it before mu_; the journal calls nothing of its callers. Every public
// method takes mu_ itself; each method's REQUIRES line says what must, or
// must not, be held when it is called.
//
// The FileOps given to open() must outlive the Journal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"

namespace quillor {

/// How large the live journals grow before a checkpoint.
inline constexpr uint64_t kJournalCheckpointBytes = uint64_t{16} << 20;

/// The name of the live mark in the folder.
inline constexpr std::string_view kJournalLiveMark = "live.mark";

/// A folder whose LOCK another process or another open holds.
inline constexpr ErrorKind kFolderInUse{"folder in use"};

class Journal {
 public:
  /// What lookup() knows of a key.
  struct Pending {
    /// The text readers see; null when the key was removed.
    std::shared_ptr<const std::string> text;
  };

  /// Takes LOCK (failure "lock <dir>/LOCK: ...", of kind kFolderInUse when
  /// it is held) and recovers the folder (see the header). `dir` must exist.
  /// REQUIRES: nothing.
  static Result<std::unique_ptr<Journal>> open(const std::string& dir, FileOps& ops,
                                               uint64_t checkpointBytes = kJournalCheckpointBytes);
  /// close(), then lets go of LOCK.
  /// REQUIRES: mu_ not held.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// REQUIRES: nothing.
  const std::string& dir() const { return dir_; }

  /// The text of `key` that is not yet in its file (or its removal); none
  /// when the file holds what readers see.
  /// REQUIRES: mu_ not held.
  std::optional<Pending> lookup(std::string_view key) const;
  /// The text readers see of `key`: pending, or its file's (a missing or
  /// removed one fails with kNotFound).
  /// REQUIRES: mu_ not held.
  Result<std::string> read(std::string_view key, size_t maxBytes) const;
  /// Every key with a pending text or removal.
  /// REQUIRES: mu_ not held.
  std::vector<std::pair<std::string, Pending>> pending() const;

  /// Step 1: appends the change of `key` to `text` (null: its removal) and
  /// returns its number, for commit(). Fails, with nothing appended, when
  /// the frame cannot be written, the disk has no free block, or the
  /// journal is broken (the sticky error, kTransient).
  /// REQUIRES: mu_ not held.
  Result<uint64_t> append(std::string_view key, std::shared_ptr<const std::string> text);

  /// Step 2: waits until changes `from` to `to` are on disk. Fails when any
  /// of them was appended to a journal whose sync failed, also when the
  /// journal was begun again since.
  /// REQUIRES: mu_ not held.
  Status commit(uint64_t from, uint64_t to);
  /// commit() of every change appended so far.
  /// REQUIRES: mu_ not held.
  Status commitAll();

  /// Why the journal takes no change now: a sync that failed (the sticky
  /// error); none while it takes changes.
  /// REQUIRES: mu_ not held.
  std::optional<Error> broken() const;
  /// Begins a new journal with what readers see, after a failed sync; does
  /// nothing when the journal is not broken.
  /// REQUIRES: mu_ not held.
  Status repair();

  /// Waits for a checkpoint under way, syncs what is appended and, when
  /// every text is in its file, syncs the files and the folder and moves
  /// the mark past every journal (removed). Changes made afterwards begin a
  /// new journal. Failures are logged.
  /// REQUIRES: mu_ not held.
  void close();

  /// Waits until no checkpoint is under way (for tests: a run of changes
  /// whose calls come in the same order every time).
  /// REQUIRES: mu_ not held.
  void waitCheckpoint();

  /// How many times a journal was synced (for tests and diagnostics).
  /// REQUIRES: nothing.
  uint64_t syncs() const { return syncs_.load(); }
  /// The generation of the current journal (0 when none is open).
  /// REQUIRES: mu_ not held.
  uint64_t generation() const;

 private:
  /// REQUIRES: nothing.
  Journal(std::string dir, FileOps& ops, uint64_t checkpointBytes);

  struct Entry {
    uint64_t n = 0;  // the change that wrote it (0: durable in a journal read at open)
    std::shared_ptr<const std::string> text;
  };
  struct Failed {
    uint64_t after = 0, upTo = 0;  // the changes (after, upTo] got `error`
    Error error;
  };
  struct Retired {
    uint64_t gen = 0;
    uint64_t bytes = 0;
  };
  /// What a checkpoint thread does.
  struct Checkpoint {
    uint64_t firstCopy = 0, lastCopy = 0;  // the copies it waits for (0: none)
    std::set<std::string> files;
    std::vector<Retired> journals;
    uint64_t gen = 0;  // the mark it moves to
  };

  /// REQUIRES: nothing.
  std::string journalPath(uint64_t gen) const;
  /// REQUIRES: nothing.
  std::string filePath(std::string_view key) const;

  /// Opening's steps.
  /// REQUIRES: mu_ not held; no other thread knows the journal.
  Status lockFolder();
  /// REQUIRES: mu_ not held; no other thread knows the journal.
  Status recover();
  /// Creates journal `gen` (appended to only) and syncs the folder.
  /// REQUIRES: nothing (it touches no member that mu_ guards).
  Result<int> createJournal(uint64_t gen);
  /// Writes one frame to the current journal (opening one when none is);
  /// the caller checks broken_.
  /// REQUIRES: mu_ held.
  Result<uint64_t> appendLocked(std::string_view key, std::shared_ptr<const std::string> text);
  /// Whether a change of (from, to] failed, and how.
  /// REQUIRES: mu_ held.
  std::optional<Error> failedLocked(uint64_t from, uint64_t to) const;
  /// One flush: begins a new journal first when a checkpoint is due, syncs,
  /// writes the texts to their files. On a failed sync, breaks the journal
  /// and repairs it. REQUIRES: mu_ held through `lk`, the flush token held.
  void flushLocked(std::unique_lock<std::mutex>& lk);
  /// Marks the changes since the last good sync failed.
  /// REQUIRES: mu_ held.
  void breakLocked(const Error& why);
  /// REQUIRES: mu_ held through `lk`, the flush token held.
  Status repairLocked(std::unique_lock<std::mutex>& lk);
  /// Step 3 for every pending change up to `upTo`.
  /// REQUIRES: mu_ held through `lk`, the flush token held.
  void applyLocked(std::unique_lock<std::mutex>& lk, uint64_t upTo, bool recovering = false);
  /// Writes `text` to the file of `key` (null: removes it).
  /// REQUIRES: mu_ not held, the flush token held.
  Status writeFile(const std::string& key, const std::string* text);
  /// Appends again the text readers see of each of `keys` (its pending
  /// text, else its file's; a key with neither is passed over), so that the
  /// current journal holds it and its file is written afresh from there.
  /// Returns the first and last change appended (0, 0: none).
  /// REQUIRES: mu_ held.
  Result<std::pair<uint64_t, uint64_t>> copyLocked(const std::set<std::string>& keys);
  /// Steps 4 to 6 on the checkpoint thread.
  /// REQUIRES: mu_ not held.
  void runCheckpoint(Checkpoint c);
  /// Removes journals below the mark; each failure logged once.
  /// REQUIRES: mu_ not held.
  void removeJournals(const std::vector<Retired>& journals);
  /// Syncs the files of `keys` (a missing one is passed over), then the
  /// folder. REQUIRES: mu_ not held.
  Status syncFiles(const std::set<std::string>& keys);
  /// REQUIRES: mu_ not held.
  Status writeMark(uint64_t gen);
  /// REQUIRES: mu_ not held.
  void joinCheckpoint();

  const std::string dir_;
  FileOps& ops_;
  const uint64_t checkpointBytes_;
  UniqueFd lock_;  // set by open, then constant
  std::atomic<uint64_t> syncs_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> pending_;
  int fd_ = -1;                   // the current journal (-1: none open; opened by the next append)
  uint64_t gen_ = 0;              // its generation, or the last one when none is open
  uint64_t size_ = 0;             // its size
  std::vector<Retired> retired_;  // live journals before the current one, oldest first
  uint64_t bytes_ = 0;            // of the current and the retired journals
  uint64_t written_ = 0;          // the last change appended
  uint64_t durable_ = 0;          // every change up to it is on disk or failed
  bool flushing_ = false;         // the flush token
  std::optional<Error> broken_;
  std::vector<Failed> failed_;
  std::set<std::string> unsynced_;  // files written since the last checkpoint
  std::set<std::string> failing_;   // files whose failure was logged
  std::set<uint64_t> unremovable_;  // journals whose failed removal was logged
  bool checkpointing_ = false;
  uint64_t nextCheckpointAt_ = 0;  // bytes_ at which a checkpoint is due
  std::thread checkpointer_;       // joined by the next checkpoint and close()
  std::string lastRepairError_;    // logged once until it changes
};

}  // namespace quillor
