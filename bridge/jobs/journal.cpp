/*
 * Keeps one text per key in `<key>.json` files, writing each change first as a frame in a numbered
 * journal file. `open()` takes the folder's LOCK and replays the live journals into a fresh one.
 * `append()` writes a frame under `mu_`, and `commit()` hands the single flush token (`flushing_`)
 * to one caller at a time. `flushLocked` syncs, writes the synced texts to their files, and may
 * switch journals and start a checkpoint thread, which later moves the live mark and removes old
 * journals. A failed sync marks the unsynced changes failed (`breakLocked`) and refuses appends
 * until `repairLocked` has begun and synced a new journal. All state below `mu_` is shared between
 * callers and the checkpoint thread, and `cv_` wakes waiters whenever durability, the token or a
 * checkpoint changes.
 */
#include "bridge/jobs/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text_format.h"
#include "bridge/jobs/journal_format.h"

namespace quillor {

namespace {

// Owner read and write only, for LOCK, journals, temporary job files and the mark.
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kJournalPrefix = "journal.";

// The generation of a journal's file name; none for any other name.
std::optional<uint64_t> journalGeneration(std::string_view name) {
  // "journal.12" gives 12; "journal.", "journal.0", "journal.12.tmp" and "journal.-3" give none,
  // since `from_chars` into an unsigned type stops at a sign.
  if (!name.starts_with(kJournalPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kJournalPrefix.size());
  uint64_t gen = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  // Generation 0 is refused so that 0 can stand for "no journal" in `gen_` and `generation()`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || gen == 0) {
    return std::nullopt;
  }
  return gen;
}

// Carries `kNotFound`, the kind `readFile` failures are tested against below, so `read()` fails
// alike for a pending removal and a missing file.
Error notFound() { return Error(errnoText(ENOENT), &kNotFound); }

}  // namespace

// The first checkpoint is due once `bytes_` reaches `checkpointBytes`.
Journal::Journal(std::string dir, FileOps& ops, uint64_t checkpointBytes)
    : dir_(std::move(dir)),
      ops_(ops),
      checkpointBytes_(checkpointBytes),
      nextCheckpointAt_(checkpointBytes) {}

// `close()` may itself start a checkpoint thread through its flush, so the join comes after it.
Journal::~Journal() {
  close();
  joinCheckpoint();
  std::lock_guard<std::mutex> g(mu_);
  // `fd_` is still open here when `close()` returned early (broken journal or texts still
  // pending).
  if (fd_ >= 0) (void)ops_.close(fd_);
  fd_ = -1;
}

// LOCK is taken before recovery, so two opens never replay or rewrite the same folder at once.
Result<std::unique_ptr<Journal>> Journal::open(const std::string& dir, FileOps& ops,
                                               uint64_t checkpointBytes) {
  // `new` rather than `make_unique`, since the constructor is private.
  std::unique_ptr<Journal> j(new Journal(dir, ops, checkpointBytes));
  if (Status s = j->lockFolder(); !s) return std::unexpected(s.error());
  if (Status s = j->recover(); !s) return std::unexpected(s.error());
  return j;
}

// Gives "<dir>/journal.7" for 7, which `journalGeneration` parses back to 7.
std::string Journal::journalPath(uint64_t gen) const {
  return fmt::format("{}/{}{}", dir_, kJournalPrefix, gen);
}

std::string Journal::filePath(std::string_view key) const {
  return fmt::format("{}/{}.json", dir_, key);
}

// Reports 0 while no journal is open, though `gen_` still holds the last generation then.
uint64_t Journal::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_ >= 0 ? gen_ : 0;
}

// ---- Opening ----------------------------------------------------------------------

Status Journal::lockFolder() {
  const std::string path = dir_ + "/LOCK";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd) return failWrap(errnoError(errno), fmt::format("lock {}", path));
  // `flock` locks belong to the open file description, so a second open in this same process also
  // gets `EWOULDBLOCK`; `LOCK_NB` fails at once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return failWrap(errnoError(err), fmt::format("lock {}", path));
    // Who holds it, as the holder wrote it.
    std::string holder = "another process or store";
    // Reads the pid the holder wrote below; "4242\n" trims to 4242 and gives "process 4242". Text
    // that does not parse keeps the generic wording.
    if (auto text = readFile(path, 64); text) {
      const std::string_view digits = trimSpace(*text);
      int64_t pid = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (ec == std::errc() && end == digits.data() + digits.size() && pid > 0) {
        holder = pid == ::getpid() ? fmt::format("this process ({})", pid)
                                   : fmt::format("process {}", pid);
      }
    }
    return std::unexpected(Error(
        fmt::format("lock {}: the folder is in use: {} has it open", path, holder), &kFolderInUse));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Truncating first keeps a shorter pid from leaving digits of a longer earlier one. A failure
  // only costs the message, since the lock is already held.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Only the message of a second opener needs it.
    QLOG("[job-store] write {}: {}", path, errnoText(errno));
  }
  // Keeping the descriptor keeps the lock; it is released when the Journal is destroyed.
  lock_ = std::move(fd);
  return {};
}

Status Journal::recover() {
  // The live mark: journals below it are never replayed.
  const std::string markPath = fmt::format("{}/{}", dir_, kJournalLiveMark);
  // 0 stands for no mark: every journal found is live.
  uint64_t mark = 0;
  if (auto text = readFile(markPath, 64); text) {
    const std::string_view digits = trimSpace(*text);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
    if (ec != std::errc() || end != digits.data() + digits.size() || mark == 0) {
      QLOG("[job-store] ignoring unreadable live mark {} ({}): every journal is replayed", markPath,
           quote(excerpt(digits, 64)));
      mark = 0;
    }
  } else if (!text.error().is(kNotFound)) {
    QLOG("[job-store] ignoring unreadable live mark {} ({}): every journal is replayed", markPath,
         text.error());
  }

  std::vector<uint64_t> gens;
  // `readdir` gives names in no set order, hence the sort before use.
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (auto g = journalGeneration(e->d_name)) gens.push_back(*g);
    }
    ::closedir(d);
  } else {
    return failf("open {}: {}", dir_, errnoText(errno));
  }
  std::sort(gens.begin(), gens.end());
  std::vector<Retired> dead, live;
  // With mark 5 and journals {3, 5, 6}: 3 is dead, 5 and 6 are live.
  for (uint64_t g : gens) (g < mark ? dead : live).push_back(Retired{g, 0});
  removeJournals(dead);
  // The next journal, `gen_+1`, is never below the mark nor an existing name. With mark 9 and only
  // journal 4, `gen_` is 8 and the new journal is 9.
  gen_ = std::max(gens.empty() ? 0 : gens.back(), mark > 0 ? mark - 1 : 0);

  // The last text of each key in the live journals, oldest journal first.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> last;
  uint64_t liveBytes = 0;
  for (Retired& r : live) {
    const std::string path = journalPath(r.gen);
    // A whole journal is read at once, with no size cap.
    auto data = readFile(path, std::numeric_limits<size_t>::max());
    if (!data) {
      // Lost for good: the mark moves past it below.
      QLOG("[job-store] passing over journal {}: {}", path, data.error());
      continue;
    }
    JournalRead read = readJournal(*data);
    for (const auto& [at, length] : read.skipped) {
      QLOG(
          "[job-store] journal {}: passing over {} damaged bytes at {}; the frames after them are "
          "kept",
          path, length, at);
    }
    if (read.tail > 0) {
      QLOG(
          "[job-store] journal {}: passing over its last {} bytes, a change never reported written",
          path, read.tail);
    }
    // Journals go in ascending generation and frames in file order, so the last frame of a key
    // wins. A removal stays as a null text, so it is applied again to its file.
    for (JournalFrame& f : read.frames) {
      last[f.key] = f.text ? std::make_shared<const std::string>(std::move(*f.text)) : nullptr;
    }
    // Only readable journals count toward `liveBytes`; an unreadable one stays in `live` with 0
    // bytes and is removed once the mark moves.
    r.bytes = data->size();
    liveBytes += r.bytes;
  }

  std::unique_lock<std::mutex> lk(mu_);
  // No other thread knows the journal yet, but taking the token meets the precondition of
  // `appendLocked`'s callers and `applyLocked`.
  flushing_ = true;
  if (live.empty()) {
    // A journal for the first change; one that cannot be made now is made
    // by that change.
    lk.unlock();
    auto f = createJournal(gen_ + 1);
    lk.lock();
    if (f) {
      fd_ = *f;
      ++gen_;
    } else {
      // Only logged: `fd_` stays -1, so the first append creates the journal.
      QLOG("[job-store] {}", f.error());
    }
  } else {
    // What the live journals hold, in one new journal; then the mark moves
    // to it and they go.
    lk.unlock();
    auto f = createJournal(gen_ + 1);
    lk.lock();
    Status st;
    if (!f) {
      st = std::unexpected(f.error());
    } else {
      fd_ = *f;
      ++gen_;
      // Each key gets one frame in the new journal; `appendLocked` numbers it from `written_`,
      // puts it in `pending_` and counts its bytes.
      for (auto& [key, text] : last) {
        auto n = appendLocked(key, text);
        if (!n) {
          st = std::unexpected(n.error());
          break;
        }
      }
      if (st) {
        lk.unlock();
        st = ops_.sync(fd_);
        ++syncs_;
        lk.lock();
      }
      // On failure the new journal is closed and removed, so the next append creates `gen_+1`
      // afresh.
      if (!st) {
        // Its copies are of no use: the old journals stay live.
        (void)ops_.close(fd_);
        (void)ops_.remove(journalPath(gen_));
        fd_ = -1;
      }
    }
    if (st) {
      // Every copied frame is now synced, so `applyLocked` below writes all of them to their
      // files.
      durable_ = written_;
      lk.unlock();
      // The mark names the new journal, so every replayed journal is now below it and may go.
      st = writeMark(gen_);
      if (st) removeJournals(live);
      lk.lock();
      if (!st) {
        QLOG("[job-store] {}: the old journals stay live", st.error());
        // The old journals stay live and count toward the next checkpoint; `bytes_` already holds
        // the new journal's frames.
        retired_ = live;
        bytes_ += liveBytes;
      }
    } else {
      QLOG("[job-store] begin a new journal from the old ones: {}; they stay live", st.error());
      // Resets whatever the failed attempt left, such as a break from a frame that could not be
      // cut off.
      broken_.reset();
      failed_.clear();
      pending_.clear();
      written_ = durable_ = 0;
      size_ = bytes_ = 0;
      // Each text gets number 0, which is `<= durable_` (0), so `applyLocked` below still writes
      // them all to their files.
      for (auto& [key, text] : last) pending_[key] = Entry{0, text};
      retired_ = live;
      bytes_ = liveBytes;
    }
  }
  // `recovering` skips files that already hold their text, so a clean restart rewrites nothing.
  applyLocked(lk, durable_, /*recovering=*/true);
  flushing_ = false;
  return {};
}

Result<int> Journal::createJournal(uint64_t gen) {
  const std::string path = journalPath(gen);
  auto fd = ops_.createExclusive(path, kFileMode);
  if (!fd) return failWrap(fd.error(), fmt::format("open journal {}", path));
  // Appended to only: a write after a frame cut off goes where it ended.
  const int flags = ::fcntl(*fd, F_GETFL);
  // On failure the new file is removed, so no empty journal of that generation is left behind.
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_APPEND) != 0) {
    const int err = errno;
    (void)ops_.close(*fd);
    (void)ops_.remove(path);
    return failWrap(errnoError(err), fmt::format("open journal {}", path));
  }
  // Its name outlives a power cut.
  if (Status s = ops_.syncDir(dir_); !s) {
    (void)ops_.close(*fd);
    (void)ops_.remove(path);
    return failWrap(s.error(), fmt::format("sync {}", dir_));
  }
  // The caller owns the descriptor and closes it through `ops_`.
  return *fd;
}

// ---- Reading -----------------------------------------------------------------------

std::optional<Journal::Pending> Journal::lookup(std::string_view key) const {
  std::lock_guard<std::mutex> g(mu_);
  // The returned `shared_ptr` keeps the text alive even if a later append replaces the entry.
  auto it = pending_.find(std::string(key));
  if (it == pending_.end()) return std::nullopt;
  return Pending{it->second.text};
}

Result<std::string> Journal::read(std::string_view key, size_t maxBytes) const {
  if (std::optional<Pending> p = lookup(key)) {
    // A pending removal reads as not found even while the old file still exists.
    if (!p->text) return std::unexpected(notFound());
    return *p->text;
  }
  // Not pending: the file holds what readers see (it is written before the
  // text leaves the pending ones).
  return readFile(filePath(key), maxBytes);
}

std::vector<std::pair<std::string, Journal::Pending>> Journal::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<std::string, Pending>> out;
  out.reserve(pending_.size());
  for (const auto& [key, e] : pending_) out.emplace_back(key, Pending{e.text});
  return out;
}

std::optional<Error> Journal::broken() const {
  std::lock_guard<std::mutex> g(mu_);
  return broken_;
}

// ---- Appending and syncing ----------------------------------------------------------

Result<uint64_t> Journal::append(std::string_view key, std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> g(mu_);
  // Only this public path checks `broken_`; `copyLocked` appends through `appendLocked` while the
  // journal is broken, during repair.
  if (broken_) return std::unexpected(*broken_);
  return appendLocked(key, std::move(text));
}

Result<uint64_t> Journal::appendLocked(std::string_view key,
                                       std::shared_ptr<const std::string> text) {
  // No journal is open after a failed creation at open, after `close()`, or when `repairLocked`
  // failed before reopening; this creates one while holding `mu_`.
  if (fd_ < 0) {
    auto f = createJournal(gen_ + 1);
    if (!f) return std::unexpected(f.error());
    fd_ = *f;
    ++gen_;
    size_ = 0;
  }
  // A disk without a free block takes no change, though the journal's last
  // block may still hold a small one: its file could not follow.
  struct statvfs vfs;
  // If `fstatvfs` itself fails, the write is simply tried.
  if (::fstatvfs(fd_, &vfs) == 0 && vfs.f_bavail == 0) {
    return failWrap(errnoError(ENOSPC), "write journal");
  }
  const std::string head = encodeFrameHead(key, text.get());
  Status st = ops_.writeAll(fd_, head);
  if (st && text) st = ops_.writeAll(fd_, *text);
  if (!st) {
    // What was written of the frame goes, so that the next one follows the
    // last whole frame; a journal whose end is not known is broken.
    if (Status cut = ops_.truncate(fd_, size_); !cut) {
      breakLocked(cut.error().wrap("cut off a frame written in part"));
    }
    return failWrap(st.error(), "write journal");
  }
  // A 20-byte head and a 100-byte text add 120 bytes to both counters; a removal adds only its
  // head.
  const uint64_t n = head.size() + (text ? text->size() : 0);
  size_ += n;
  bytes_ += n;
  // An older pending entry for the key is dropped, and its file write is superseded by this one.
  pending_[std::string(key)] = Entry{++written_, std::move(text)};
  // Change numbers rise by one from 1 and are never reused within a Journal.
  return written_;
}

std::optional<Error> Journal::failedLocked(uint64_t from, uint64_t to) const {
  for (const Failed& f : failed_) {
    // The range is (`after`, `upTo`]. With `Failed{4, 7}`: `commit(5,5)` fails, `commit(8,9)`
    // passes (8 > 7), and `commit(3,4)` passes (4 is not above 4).
    if (from <= f.upTo && to > f.after) return f.error;
  }
  return std::nullopt;
}

Status Journal::commitAll() {
  uint64_t last = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = written_;
  }
  // Only the last change is checked against `failed_`; with nothing appended, `last` is 0 and
  // `commit` returns at once.
  return commit(last, last);
}

Status Journal::commit(uint64_t from, uint64_t to) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Checked before `durable_`, because `breakLocked` sets `durable_` past the failed changes so
    // their waiters stop waiting.
    if (std::optional<Error> e = failedLocked(from, to)) return std::unexpected(*e);
    if (durable_ >= to) return {};
    if (broken_) return std::unexpected(*broken_);
    if (flushing_) {
      // Another thread syncs: its sync may cover these changes, or the next.
      cv_.wait(lk);
      continue;
    }
    flushing_ = true;
    flushLocked(lk);
    flushing_ = false;
    cv_.notify_all();
  }
}

void Journal::flushLocked(std::unique_lock<std::mutex>& lk) {
  // A checkpoint is due: a new journal first, so that this sync is the old
  // one's last.
  int oldFd = -1;
  // Due when the live journals hold at least `nextCheckpointAt_` bytes, no checkpoint is running
  // and a journal is open.
  if (!checkpointing_ && bytes_ >= nextCheckpointAt_ && fd_ >= 0) {
    const uint64_t next = gen_ + 1;
    lk.unlock();
    auto f = createJournal(next);
    lk.lock();
    if (f) {
      oldFd = fd_;
      // The old journal keeps its size, so a finished checkpoint can subtract it from `bytes_`.
      retired_.push_back(Retired{gen_, size_});
      fd_ = *f;
      gen_ = next;
      size_ = 0;
    } else {
      QLOG("[job-store] checkpoint of the journal: {}", f.error());
      // Pushed back by a whole `checkpointBytes`, so a failing creation is not retried on every
      // flush.
      nextCheckpointAt_ = bytes_ + checkpointBytes_;
    }
  }
  // Taken after any switch: every change up to `upTo` is in the journal synced below, and appends
  // made during the sync are not counted as durable.
  const uint64_t upTo = written_;
  const int fd = oldFd >= 0 ? oldFd : fd_;
  lk.unlock();
  Status st = ops_.sync(fd);
  ++syncs_;
  // The old journal takes no more frames, so its descriptor can go right after this, its last
  // sync.
  if (oldFd >= 0) (void)ops_.close(oldFd);
  lk.lock();
  if (!st) {
    breakLocked(st.error());
    (void)repairLocked(lk);
    return;
  }
  durable_ = std::max(durable_, upTo);
  cv_.notify_all();
  applyLocked(lk, upTo);
  if (oldFd < 0) return;

  // The checkpoint: what cannot be written to its file yet stays live in
  // the new journal; the rest is the thread's.
  std::set<std::string> unwritten;
  for (const auto& [key, e] : pending_) {
    if (e.n <= upTo) unwritten.insert(key);
  }
  Checkpoint c;
  auto copies = copyLocked(unwritten);
  // The checkpoint is skipped: the old journal stays in `retired_`, and `unsynced_` is kept for
  // the next try.
  if (!copies) {
    QLOG("[job-store] checkpoint of the journal: {}; the old journals stay live", copies.error());
    nextCheckpointAt_ = bytes_ + checkpointBytes_;
    return;
  }
  c.firstCopy = copies->first;
  c.lastCopy = copies->second;
  c.files = std::move(unsynced_);
  unsynced_.clear();
  c.journals = std::move(retired_);
  retired_.clear();
  c.gen = gen_;
  checkpointing_ = true;
  // `checkpointing_` was false, so the previous thread has finished its work and the join returns
  // promptly.
  std::thread done = std::move(checkpointer_);
  lk.unlock();
  if (done.joinable()) done.join();
  std::thread t;
  try {
    // The thread owns its copy of `c`; `this` must outlive it, which the destructor's joins
    // ensure.
    t = std::thread([this, c]() mutable { runCheckpoint(std::move(c)); });
  } catch (const std::system_error& e) {
    lk.lock();
    QLOG("[job-store] checkpoint thread not started: {}", e.what());
    // Put back at the front to keep `retired_` oldest first, ahead of journals retired meanwhile.
    retired_.insert(retired_.begin(), c.journals.begin(), c.journals.end());
    unsynced_.insert(c.files.begin(), c.files.end());
    nextCheckpointAt_ = bytes_ + checkpointBytes_;
    checkpointing_ = false;
    return;
  }
  lk.lock();
  // Joined by the next checkpoint, `close()` or the destructor.
  checkpointer_ = std::move(t);
}

void Journal::breakLocked(const Error& why) {
  Error e = Error::wrapping(why, fmt::format("journal not synced: {}", why.message()), &kTransient);
  // With `durable_` 4 and `written_` 7, changes 5 to 7 get `Failed{4, 7}` and `durable_` becomes
  // 7.
  if (written_ > durable_) failed_.push_back(Failed{durable_, written_, e});
  durable_ = written_;
  if (!broken_) {
    // Logged only on the first break; later breaks replace the error silently.
    QLOG("[job-store] {}: no change is taken until a new journal is begun", e);
  }
  broken_ = std::move(e);
  cv_.notify_all();
}

Status Journal::repair() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!broken_) return {};
  // Waits for the token so a repair never overlaps a sync or a file write.
  cv_.wait(lk, [&] { return !flushing_; });
  flushing_ = true;
  Status st = repairLocked(lk);
  flushing_ = false;
  cv_.notify_all();
  return st;
}

Status Journal::repairLocked(std::unique_lock<std::mutex>& lk) {
  if (!broken_) return {};
  const uint64_t next = gen_ + 1;
  lk.unlock();
  auto f = createJournal(next);
  lk.lock();
  Status st;
  if (!f) {
    st = std::unexpected(f.error());
  } else {
    // The broken journal stays live: what it synced before covers files
    // not yet checkpointed.
    if (fd_ >= 0) {
      (void)ops_.close(fd_);
      // The broken journal is retired rather than removed, since its synced frames may be the only
      // durable copy of unsynced files.
      retired_.push_back(Retired{gen_, size_});
    }
    fd_ = *f;
    gen_ = next;
    size_ = 0;
    // What readers see that is not in the files, again.
    std::set<std::string> keys;
    for (const auto& [key, e] : pending_) keys.insert(key);
    // Every pending text, including those of changes reported failed, is appended again, so such a
    // change can survive whole.
    auto copies = copyLocked(keys);
    if (!copies) {
      st = std::unexpected(copies.error());
    } else {
      const uint64_t upTo = written_;
      lk.unlock();
      st = ops_.sync(fd_);
      ++syncs_;
      lk.lock();
      if (st) {
        QLOG("[job-store] began {} after a failed sync: changes are taken again",
             journalPath(gen_));
        broken_.reset();
        lastRepairError_.clear();
        durable_ = std::max(durable_, upTo);
        cv_.notify_all();
        applyLocked(lk, upTo);
        return {};
      }
    }
  }
  // Repeated retries with the same error are logged once.
  if (st.error().message() != lastRepairError_) {
    lastRepairError_ = st.error().message();
    QLOG("[job-store] begin a new journal after a failed sync: {}", st.error());
  }
  return st;
}

Result<std::pair<uint64_t, uint64_t>> Journal::copyLocked(const std::set<std::string>& keys) {
  std::pair<uint64_t, uint64_t> out{0, 0};
  for (const std::string& key : keys) {
    std::shared_ptr<const std::string> text;
    if (auto it = pending_.find(key); it != pending_.end()) {
      text = it->second.text;
    } else {
      auto now = readFile(filePath(key), kMaxFrameTextBytes);
      // A key with neither a pending text nor a file has nothing to keep.
      if (!now && now.error().is(kNotFound)) continue;  // nothing to keep
      if (!now) return failWrap(now.error(), fmt::format("read {}", filePath(key)));
      text = std::make_shared<const std::string>(std::move(*now));
    }
    // Replaces any pending entry, so the file is written afresh from this copy after the next
    // sync. Keys {a, b} appended as 12 and 13 give (12, 13).
    auto n = appendLocked(key, std::move(text));
    if (!n) return std::unexpected(n.error());
    if (out.first == 0) out.first = *n;
    out.second = *n;
  }
  return out;
}

// ---- Job files ----------------------------------------------------------------------

void Journal::applyLocked(std::unique_lock<std::mutex>& lk, uint64_t upTo, bool recovering) {
  struct Item {
    std::string key;
    uint64_t n;
    std::shared_ptr<const std::string> text;
    Status done;
  };
  std::vector<Item> items;
  for (const auto& [key, e] : pending_) {
    // Snapshots the texts under `mu_`, so the file writes below can run without it.
    if (e.n <= upTo) items.push_back(Item{key, e.n, e.text, {}});
  }
  if (items.empty()) return;
  lk.unlock();
  size_t rewritten = 0;
  for (Item& it : items) {
    if (recovering && it.text) {
      // A file that already holds it is left alone (and synced by the next
      // checkpoint all the same).
      auto now = readFile(filePath(it.key), kMaxFrameTextBytes);
      // A skipped item keeps its default successful `done`, so it still leaves `pending_` and
      // joins `unsynced_`.
      if (now && *now == *it.text) continue;
    }
    it.done = writeFile(it.key, it.text.get());
    if (it.done && recovering && it.text) ++rewritten;
  }
  lk.lock();
  for (Item& it : items) {
    if (!it.done) {
      // The journal keeps it, and readers see it, until it can be written.
      if (failing_.insert(it.key).second) {
        QLOG("[job-store] write job {}: {} (kept in the journal until it can be written)", it.key,
             it.done.error());
      }
      continue;
    }
    failing_.erase(it.key);
    unsynced_.insert(it.key);
    // Erased only if the entry is still this change: if change 9 replaced change 5 during the
    // write, change 9 stays pending.
    if (auto p = pending_.find(it.key); p != pending_.end() && p->second.n == it.n) {
      pending_.erase(p);
    }
  }
  if (rewritten > 0) QLOG("[job-store] wrote {} jobs from the journal", rewritten);
}

Status Journal::writeFile(const std::string& key, const std::string* text) {
  const std::string path = filePath(key);
  if (text == nullptr) {
    Status s = ops_.remove(path);
    if (!s && !s.error().is(kNotFound)) return failWrap(s.error(), fmt::format("remove {}", path));
    return {};
  }
  // Written beside the file and renamed over it, so readers of the file see the old or the new
  // text whole.
  const std::string tmp = path + ".tmp";
  (void)ops_.remove(tmp);  // a leftover of an interrupted write
  auto fd = ops_.createExclusive(tmp, kFileMode);
  if (!fd) return failWrap(fd.error(), fmt::format("write tmp {}", tmp));
  Status st = ops_.writeAll(*fd, *text);
  Status closed = ops_.close(*fd);
  // A failed close counts as a failed write even when the write itself succeeded.
  if (st && !closed) st = closed;
  if (!st) {
    (void)ops_.remove(tmp);
    return failWrap(st.error(), fmt::format("write tmp {}", tmp));
  }
  if (Status s = ops_.rename(tmp, path); !s) {
    (void)ops_.remove(tmp);
    return failWrap(s.error(), fmt::format("rename {}", path));
  }
  return {};
}

// ---- Checkpoints -------------------------------------------------------------------

void Journal::runCheckpoint(Checkpoint c) {
  // The copies first: the texts they keep live leave the old journals.
  Status st;
  // The copies must be durable before the old journals that also hold those texts go; `commit`
  // takes the flush token itself.
  if (c.lastCopy > 0) st = commit(c.firstCopy, c.lastCopy);
  bool filesInDoubt = false;
  if (st) {
    st = syncFiles(c.files);
    filesInDoubt = !st;
  }
  if (st) st = writeMark(c.gen);
  if (st) removeJournals(c.journals);

  std::lock_guard<std::mutex> g(mu_);
  if (st) {
    // Each subtraction is clamped at 0. With `checkpointBytes` 16 MiB, 2 MiB left gives the next
    // check at 16 MiB; 20 MiB left gives 20 MiB + 1.
    for (const Retired& r : c.journals) bytes_ -= std::min(bytes_, r.bytes);
    nextCheckpointAt_ = std::max(checkpointBytes_, bytes_ + 1);
  } else {
    QLOG("[job-store] checkpoint of the journal: {}; the old journals stay live", st.error());
    retired_.insert(retired_.begin(), c.journals.begin(), c.journals.end());
    unsynced_.insert(c.files.begin(), c.files.end());
    // A file whose sync failed is not trusted to a later one: each is
    // written afresh from a copy in the journal.
    if (filesInDoubt && !broken_) {
      // Appends under `mu_` from this thread, so the next sync writes these files again.
      if (auto copies = copyLocked(c.files); !copies) {
        QLOG("[job-store] keep the files of a failed checkpoint in the journal: {}",
             copies.error());
      }
    }
    nextCheckpointAt_ = bytes_ + checkpointBytes_;
  }
  checkpointing_ = false;
  cv_.notify_all();
}

Status Journal::syncFiles(const std::set<std::string>& keys) {
  for (const std::string& key : keys) {
    const std::string path = filePath(key);
    // A file removed since needs its folder's sync only.
    if (Status s = ops_.syncFile(path); !s && !s.error().is(kNotFound)) {
      return failWrap(s.error(), fmt::format("sync {}", path));
    }
  }
  if (Status s = ops_.syncDir(dir_); !s) return failWrap(s.error(), fmt::format("sync {}", dir_));
  return {};
}

Status Journal::writeMark(uint64_t gen) {
  const std::string path = fmt::format("{}/{}", dir_, kJournalLiveMark);
  // Writes e.g. "7\n"; `recover` trims the newline before parsing.
  if (Status s = writeFileAtomic(path, fmt::format("{}\n", gen), kFileMode, ops_); !s) {
    return failWrap(s.error(), "move the live mark");
  }
  return {};
}

void Journal::removeJournals(const std::vector<Retired>& journals) {
  for (const Retired& r : journals) {
    const std::string path = journalPath(r.gen);
    Status s = ops_.remove(path);
    if (s || s.error().is(kNotFound)) continue;
    // `mu_` is taken only to record a failure, so the remove calls run unlocked.
    std::lock_guard<std::mutex> g(mu_);
    if (unremovable_.insert(r.gen).second) {
      QLOG(
          "[job-store] journal {} is no longer live but cannot be removed: {}; it is never "
          "replayed",
          path, s.error());
    }
  }
}

void Journal::waitCheckpoint() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !checkpointing_; });
}

void Journal::joinCheckpoint() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Moved out under `mu_` and joined outside it, since the thread takes `mu_` before it
    // finishes.
    t = std::move(checkpointer_);
  }
  if (t.joinable()) t.join();
}

void Journal::close() {
  joinCheckpoint();
  if (Status st = commitAll(); !st) QLOG("[job-store] close the journal: {}", st.error());
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !flushing_ && !checkpointing_; });
  // Returns early when broken, when a text is not yet in its file (a journal is still needed), or
  // when nothing is live or unsynced.
  if (broken_ || !pending_.empty() || (fd_ < 0 && retired_.empty() && unsynced_.empty())) return;
  // Held through the unlocked syncs, so `commit` and `repair` wait for this close.
  flushing_ = true;
  // Every text is in its file: once the files are on disk, no journal is
  // live. A change made meanwhile begins the next one, which the mark
  // leaves live.
  const std::set<std::string> files = std::move(unsynced_);
  unsynced_.clear();
  std::vector<Retired> journals = std::move(retired_);
  retired_.clear();
  if (fd_ >= 0) {
    journals.push_back(Retired{gen_, size_});
    (void)ops_.close(fd_);
    fd_ = -1;
  }
  const uint64_t oldBytes = bytes_;
  bytes_ = size_ = 0;
  // Above every existing journal: with `gen_` 7 the mark is 8, and a later append creates
  // journal.8, which the mark leaves live.
  const uint64_t mark = gen_ + 1;
  lk.unlock();
  Status st = syncFiles(files);
  if (st) st = writeMark(mark);
  if (st) removeJournals(journals);
  lk.lock();
  if (!st) {
    QLOG("[job-store] close the journal: {}", st.error());
    retired_.insert(retired_.begin(), journals.begin(), journals.end());
    unsynced_.insert(files.begin(), files.end());
    // The journals become live again, so their bytes count toward the next checkpoint.
    bytes_ += oldBytes;
  }
  flushing_ = false;
  cv_.notify_all();
}

}  // namespace quillor
