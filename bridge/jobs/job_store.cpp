#include "bridge/jobs/job_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include "bridge/base/json.h"
#include "bridge/base/log.h"
#include "bridge/base/text_format.h"
#include "bridge/jobs/job_protocol.h"
#include "common/paths.h"

namespace quillor {
namespace json = boost::json;

namespace {

// Job and index files are private to the user: they hold queries and answers.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0755;
// A job file is small apart from its query and result (an image arrives as
// base64 in the query); anything past this is not a job file.
constexpr size_t kMaxJobFileBytes = size_t{1} << 30;

Error notFound() { return Error(errnoText(ENOENT), &kNotFound); }

}  // namespace

// ---- Records -------------------------------------------------------------------------

void markAccepted(JobRecord& r, int64_t seq) {
  r.job_id = NewJobID();
  r.status = std::string(kJobAccepted);
  r.delivery_state = std::string(kDeliveryPending);
  r.created_at = jobTimestampNow();
  r.events.push_back(JobEvent{seq, std::string(kEventAccepted), "", r.created_at});
}

void markAcked(JobRecord& r) {
  r.delivery_state = std::string(kDeliveryAcked);
  r.acked_at = jobTimestampNow();
}

std::string encodeJobRecord(const JobRecord& r, std::string_view indent) {
  json::object o;
  o.reserve(20);
  o["job_id"] = r.job_id;
  o["request_id"] = r.request_id;
  o["trace_id"] = r.trace_id;
  o["conversation_id"] = r.conversation_id;
  o["device_id"] = r.device_id;
  o["type"] = r.type;
  o["query"] = r.query;
  if (!r.context.empty()) o["context"] = r.context;
  o["status"] = r.status;
  o["delivery_state"] = r.delivery_state;
  o["delivery_attempts"] = r.delivery_attempts;
  o["last_event_seq"] = r.last_event_seq;
  json::array events;
  events.reserve(r.events.size());
  for (const JobEvent& e : r.events) {
    json::object ev;
    ev["seq"] = e.seq;
    ev["type"] = e.type;
    if (!e.stage.empty()) ev["stage"] = e.stage;
    ev["ts"] = e.ts;
    events.emplace_back(std::move(ev));
  }
  o["events"] = std::move(events);
  if (!r.result_text.empty()) o["result_text"] = r.result_text;
  if (!r.error_code.empty()) o["error_code"] = r.error_code;
  if (!r.error_message.empty()) o["error_message"] = r.error_message;
  o["retry_count"] = r.retry_count;
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  if (!r.acked_at.empty()) o["acked_at"] = r.acked_at;
  return toJson(o, JsonOptions{.sortKeys = false, .htmlSafe = true, .indent = indent});
}

Result<JobRecord> decodeJobRecord(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(Error(
        fmt::format("json: cannot unmarshal {} into value of type JobRecord", jsonKindName(*v)),
        &kJsonType));
  }
  JobRecord r;
  JsonDecoder d(*v);
  d.field("job_id", r.job_id)
      .field("request_id", r.request_id)
      .field("trace_id", r.trace_id)
      .field("conversation_id", r.conversation_id)
      .field("device_id", r.device_id)
      .field("type", r.type)
      .field("query", r.query)
      .field("context", r.context)
      .field("status", r.status)
      .field("delivery_state", r.delivery_state)
      .field("delivery_attempts", r.delivery_attempts)
      .field("last_event_seq", r.last_event_seq)
      .records("events", r.events,
               [](JsonDecoder& e, JobEvent& ev) {
                 e.field("seq", ev.seq)
                     .field("type", ev.type)
                     .field("stage", ev.stage)
                     .field("ts", ev.ts);
               })
      .field("result_text", r.result_text)
      .field("error_code", r.error_code)
      .field("error_message", r.error_message)
      .field("retry_count", r.retry_count)
      .field("created_at", r.created_at)
      .field("updated_at", r.updated_at)
      .field("acked_at", r.acked_at);
  if (!d.ok()) return std::unexpected(d.error());
  if (r.job_id.empty()) return fail("job record without job_id");
  return r;
}

bool validJobID(std::string_view id) {
  return !id.empty() && id != "index" && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

Result<std::string> DefaultJobStoreDir() {
  auto home = homeDir();
  if (!home) return fail("home dir: $HOME is not defined");
  return supportDir(*home) + "/jobs";
}

// ---- Opening -------------------------------------------------------------------------

// Reserves blocks of numbers in seq.mark (see the header).
class JobStore::SeqMark : public SeqReservation {
 public:
  SeqMark(std::string path, FileOps& ops) : path_(std::move(path)), ops_(ops) {}

  int64_t reserve(int64_t seq) override {
    const int64_t mark = seq > std::numeric_limits<int64_t>::max() - kSeqBlock
                             ? std::numeric_limits<int64_t>::max()
                             : seq + kSeqBlock - 1;
    if (auto s = writeFileAtomic(path_, fmt::format("{}\n", mark), kFileMode, ops_); !s) {
      // The number goes out unrecorded; the next one tries again.
      QLOG("[job-store] write seq mark: {}", s.error());
      return seq;
    }
    return mark;
  }

 private:
  const std::string path_;
  FileOps& ops_;
};

JobStore::JobStore(std::string dir, Clock& clock, FileOps& ops)
    : dir_(std::move(dir)), clock_(clock), ops_(ops) {}

JobStore::~JobStore() {
  if (seqMark_) removeSeqReservation(seqMark_.get());
}

Result<std::shared_ptr<JobStore>> NewJobStore(const std::string& dir, Clock& clock, FileOps& ops) {
  if (auto s = ensureDir(dir, kDirMode); !s) {
    // ensureDir's text already reads "mkdir <path>: <cause>".
    return std::unexpected(s.error());
  }
  auto store = std::make_shared<JobStore>(dir, clock, ops);
  if (auto s = store->rebuildIndex(); !s) return failWrap(s.error(), "rebuild index");
  store->openSeqMark();
  return store;
}

// ---- The sequence mark ---------------------------------------------------------------

void JobStore::openSeqMark() {
  const std::string path = dir_ + "/seq.mark";
  if (auto text = readFile(path, 64); text) {
    const std::string_view digits = trimSpace(*text);
    int64_t mark = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
    if (ec == std::errc() && end == digits.data() + digits.size() && mark >= 0) {
      raiseSeq(mark);
    } else {
      QLOG("[job-store] ignoring unreadable seq mark {}: {}", path, quote(*text));
    }
  } else if (!text.error().is(kNotFound)) {
    QLOG("[job-store] read seq mark: {}", text.error());
  }
  seqMark_ = std::make_shared<SeqMark>(path, ops_);
  installSeqReservation(seqMark_);
}

Status JobStore::rebuildIndex() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return failf("open {}: {}", dir_, errnoText(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".json") && name != "index.json") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);

  index_.clear();
  index_.reserve(names.size());
  int64_t highestSeq = 0;
  for (const std::string& name : names) {
    auto r = readJob(name.substr(0, name.size() - 5));
    if (!r) {
      QLOG("[job-store] skipping corrupt job file {}: {}", name, r.error());
      continue;
    }
    highestSeq = std::max(highestSeq, r->last_event_seq);
    for (const JobEvent& ev : r->events) highestSeq = std::max(highestSeq, ev.seq);
    index_.push_back(makeRow(*r));
  }
  std::stable_sort(index_.begin(), index_.end(), [](const Row& a, const Row& b) {
    return a.entry.created_at < b.entry.created_at;
  });
  // Events numbered from here on come after everything a phone may have seen.
  raiseSeq(highestSeq);
  writeIndex();
  QLOG("[job-store] rebuilt index: {} jobs in {}", index_.size(), dir_);
  return {};
}

// ---- Files ---------------------------------------------------------------------------

std::string JobStore::jobPath(std::string_view id) const {
  return fmt::format("{}/{}.json", dir_, id);
}

std::string JobStore::indexPath() const { return dir_ + "/index.json"; }

std::string JobStore::now() { return jobTimestamp(clock_.wallNow()); }

Result<JobRecord> JobStore::readJob(const std::string& id) const {
  if (!validJobID(id)) return failWrap(notFound(), fmt::format("read job {}", id));
  auto text = readFile(jobPath(id), kMaxJobFileBytes);
  if (!text) return failWrap(text.error(), fmt::format("read job {}", id));
  auto r = decodeJobRecord(*text);
  if (!r) return failWrap(r.error(), fmt::format("unmarshal job {}", id));
  return r;
}

Status JobStore::writeFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  (void)ops_.remove(tmp);  // a leftover of an interrupted write
  auto fd = ops_.createExclusive(tmp, kFileMode);
  if (!fd) return failWrap(fd.error(), fmt::format("write tmp {}", tmp));
  Status st = ops_.writeAll(*fd, data);
  if (st) st = ops_.sync(*fd);
  Status closed = ops_.close(*fd);
  if (st && !closed) st = closed;
  if (!st) {
    (void)ops_.remove(tmp);
    return failWrap(st.error(), fmt::format("write tmp {}", tmp));
  }
  if (auto s = ops_.rename(tmp, path); !s) {
    (void)ops_.remove(tmp);
    return failWrap(s.error(), fmt::format("rename {}", path));
  }
  return {};
}

Status JobStore::writeJob(const JobRecord& r) {
  if (!validJobID(r.job_id)) return failf("write job {}: invalid job id", quote(r.job_id));
  return writeFile(jobPath(r.job_id), encodeJobRecord(r));
}

void JobStore::encodeRow(Row& row) {
  const indexEntry& e = row.entry;
  const std::pair<std::string_view, const std::string*> members[] = {
      {"job_id", &e.job_id},
      {"request_id", &e.request_id},
      {"conversation_id", &e.conversation_id},
      {"status", &e.status},
      {"delivery_state", &e.delivery_state},
      {"created_at", &e.created_at},
  };
  std::string& out = row.encoded;
  out.assign("  {");
  for (size_t i = 0; i < std::size(members); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ");
    appendJsonString(out, members[i].first);
    out.append(": ");
    appendJsonString(out, *members[i].second);
  }
  out.append("\n  }");
}

JobStore::Row JobStore::makeRow(const JobRecord& r) {
  Row row{indexEntry{r.job_id, r.request_id, r.conversation_id, r.status, r.delivery_state,
                     r.created_at},
          {}};
  encodeRow(row);
  return row;
}

// The index is rewritten after every change, and at 10,000 jobs it is a few
// megabytes. Writing it into a fresh file each time costs the allocation of
// all its blocks (and the freeing of the old file's); so the file it
// replaces is kept as the spare, index.json.tmp, and overwritten in place the
// next time. Readers of index.json still only ever see a whole file.
void JobStore::writeIndex() {
  std::string& text = indexBuf_;
  text.clear();
  if (index_.empty()) {
    text = "[]";
  } else {
    size_t size = 4;
    for (const Row& row : index_) size += row.encoded.size() + 2;
    text.reserve(size);
    text.append("[\n");
    for (size_t i = 0; i < index_.size(); ++i) {
      if (i > 0) text.append(",\n");
      text.append(index_[i].encoded);
    }
    text.append("\n]");
  }

  const std::string path = indexPath();
  const std::string tmp = path + ".tmp";
  const std::string spare = path + ".prev";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    QLOG("[job-store] write index tmp: open {}: {}", tmp, errnoText(errno));
    return;
  }
  Status st = ops_.writeAll(fd, text);
  if (st && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    st = std::unexpected(Error(fmt::format("truncate {}: {}", tmp, errnoText(errno))));
  }
  if (Status closed = ops_.close(fd); st && !closed) st = closed;
  if (!st) {
    (void)ops_.remove(tmp);
    QLOG("[job-store] write index tmp: {}", st.error());
    return;
  }
  // Keep the file about to be replaced under a second name...
  (void)ops_.remove(spare);
  const bool kept = ::link(path.c_str(), spare.c_str()) == 0;
  if (auto s = ops_.rename(tmp, path); !s) {
    (void)ops_.remove(tmp);
    if (kept) (void)ops_.remove(spare);
    QLOG("[job-store] rename index: {}", s.error());
    return;
  }
  // ...and make it the next write's temporary file.
  if (kept) (void)ops_.rename(spare, tmp);
}

int JobStore::findRow(std::string_view jobID) const {
  for (size_t i = 0; i < index_.size(); ++i) {
    if (index_[i].entry.job_id == jobID) return static_cast<int>(i);
  }
  return -1;
}

// ---- Operations ----------------------------------------------------------------------

Status JobStore::createLocked(JobRecord& r) {
  if (!validJobID(r.job_id)) return failf("invalid job id {}", quote(r.job_id));
  struct stat st;
  if (::stat(jobPath(r.job_id).c_str(), &st) == 0) return failf("job {} already exists", r.job_id);
  const std::string t = now();
  if (r.created_at.empty()) r.created_at = t;
  r.updated_at = t;
  if (r.status.empty()) r.status = kJobAccepted;
  if (r.delivery_state.empty()) r.delivery_state = kDeliveryPending;
  if (auto s = writeJob(r); !s) return s;
  index_.push_back(makeRow(r));
  writeIndex();
  return {};
}

Status JobStore::Create(JobRecord r) {
  std::unique_lock lock(mu_);
  return createLocked(r);
}

Result<JobStore::FindOrCreateResult> JobStore::FindOrCreate(JobRecord r) {
  std::unique_lock lock(mu_);
  if (!r.request_id.empty()) {
    for (const Row& row : index_) {
      if (row.entry.request_id != r.request_id) continue;
      auto existing = readJob(row.entry.job_id);
      if (!existing) return std::unexpected(existing.error());
      return FindOrCreateResult{std::move(*existing), false};
    }
  }
  if (auto s = createLocked(r); !s) return std::unexpected(s.error());
  return FindOrCreateResult{std::move(r), true};
}

Result<JobRecord> JobStore::Get(const std::string& id) {
  std::shared_lock lock(mu_);
  return readJob(id);
}

Status JobStore::Update(const std::string& id, const Mutator& mutate, JobRecord* stored) {
  std::unique_lock lock(mu_);
  auto r = readJob(id);
  if (!r) return std::unexpected(r.error());
  const std::string jobID = r->job_id;
  mutate(*r);
  r->job_id = jobID;  // a mutator changes a job, it cannot move it
  r->updated_at = now();
  if (auto s = writeJob(*r); !s) return s;
  if (int i = findRow(jobID); i >= 0) {
    Row& row = index_[static_cast<size_t>(i)];
    row.entry.status = r->status;
    row.entry.delivery_state = r->delivery_state;
    encodeRow(row);
  }
  writeIndex();
  if (stored != nullptr) *stored = std::move(*r);
  return {};
}

Result<std::optional<JobRecord>> JobStore::FindByRequestID(const std::string& requestID) {
  std::shared_lock lock(mu_);
  for (const Row& row : index_) {
    if (row.entry.request_id != requestID) continue;
    auto r = readJob(row.entry.job_id);
    if (!r) return std::unexpected(r.error());
    return std::optional<JobRecord>(std::move(*r));
  }
  return std::optional<JobRecord>();
}

template <class Pred>
std::vector<JobRecord> JobStore::listLocked(Pred&& pred, int limit) {
  std::vector<JobRecord> out;
  for (const Row& row : index_) {
    if (!pred(row.entry)) continue;
    auto r = readJob(row.entry.job_id);
    if (!r) continue;
    out.push_back(std::move(*r));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

std::vector<JobRecord> JobStore::ListByStatus(std::string_view status, int limit) {
  std::shared_lock lock(mu_);
  return listLocked([&](const indexEntry& e) { return e.status == status; }, limit);
}

std::vector<JobRecord> JobStore::ListUndelivered() {
  std::shared_lock lock(mu_);
  return listLocked(
      [](const indexEntry& e) {
        return e.delivery_state != kDeliveryAcked &&
               (e.status == kJobCompleted || e.status == kJobFailed);
      },
      0);
}

std::vector<JobRecord> JobStore::ListByConversation(std::string_view conversationID,
                                                    std::string_view deliveryState, int limit) {
  std::shared_lock lock(mu_);
  return listLocked(
      [&](const indexEntry& e) {
        return e.conversation_id == conversationID &&
               (deliveryState.empty() || e.delivery_state == deliveryState);
      },
      limit);
}

std::vector<replayEvent> JobStore::EventsSince(int64_t after) {
  std::vector<replayEvent> out;
  {
    std::shared_lock lock(mu_);
    for (const Row& row : index_) {
      if (row.entry.status == kJobCancelled) continue;
      auto r = readJob(row.entry.job_id);
      if (!r) continue;
      auto rec = std::make_shared<const JobRecord>(std::move(*r));
      for (const JobEvent& ev : rec->events) {
        if (ev.seq > after) out.push_back(replayEvent{rec, ev});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const replayEvent& a, const replayEvent& b) {
    return a.event.seq < b.event.seq;
  });
  return out;
}

int JobStore::Cleanup(std::chrono::system_clock::duration maxAge) {
  std::unique_lock lock(mu_);
  const auto cutoff = clock_.wallNow() - maxAge;
  std::vector<size_t> removed;
  for (size_t i = 0; i < index_.size(); ++i) {
    const indexEntry& e = index_[i].entry;
    if (e.delivery_state != kDeliveryAcked) continue;
    auto created = parseRFC3339(e.created_at);
    if (!created || *created >= cutoff) continue;
    removed.push_back(i);
  }
  for (size_t i : removed) (void)ops_.remove(jobPath(index_[i].entry.job_id));
  if (!removed.empty()) {
    std::vector<Row> kept;
    kept.reserve(index_.size() - removed.size());
    size_t next = 0;
    for (size_t i = 0; i < index_.size(); ++i) {
      if (next < removed.size() && removed[next] == i) {
        ++next;
        continue;
      }
      kept.push_back(std::move(index_[i]));
    }
    index_ = std::move(kept);
    writeIndex();
  }
  return static_cast<int>(removed.size());
}

int JobStore::FailStaleRunning(std::chrono::system_clock::duration maxAge) {
  std::unique_lock lock(mu_);
  const auto cutoff = clock_.wallNow() - maxAge;
  int count = 0;
  for (Row& row : index_) {
    indexEntry& e = row.entry;
    const bool running = e.status == kJobRunning;
    if (!running && e.status != kJobAccepted) continue;
    if (running) {
      // Young running jobs are left alone, as the age limit says.
      auto created = parseRFC3339(e.created_at);
      if (!created || *created >= cutoff) continue;
    }
    auto r = readJob(e.job_id);
    if (!r) continue;
    const std::string t = now();
    r->status = kJobFailed;
    r->error_code = kJobErrorStale;
    r->error_message = kStaleJobMessage;
    r->updated_at = t;
    r->events.push_back(JobEvent{nextSeq(), std::string(kEventError), "", t});
    if (auto s = writeJob(*r); !s) {
      QLOG("[job-store] Failed to update stale job {}: {}", e.job_id, s.error());
      continue;
    }
    e.status = kJobFailed;
    encodeRow(row);
    if (running) {
      QLOG("[job-store] Marked stale running job {} as failed (created {})", e.job_id,
           e.created_at);
    } else {
      QLOG("[job-store] Marked stale accepted job {} as failed (created {})", e.job_id,
           e.created_at);
    }
    ++count;
  }
  if (count > 0) writeIndex();
  return count;
}

std::vector<JobRecord> JobStore::ListRetryable(int64_t maxRetries,
                                               std::chrono::system_clock::duration window) {
  std::shared_lock lock(mu_);
  const auto cutoff = clock_.wallNow() - window;
  std::vector<JobRecord> out;
  for (const Row& row : index_) {
    if (row.entry.status != kJobFailed) continue;
    auto created = parseRFC3339(row.entry.created_at);
    if (!created || *created < cutoff) continue;
    auto r = readJob(row.entry.job_id);
    if (!r || r->retry_count >= maxRetries) continue;
    out.push_back(std::move(*r));
  }
  return out;
}

Status JobStore::ResetForRetry(const std::string& id) {
  return Update(id, [this](JobRecord& r) {
    r.status = kJobAccepted;
    r.delivery_state = kDeliveryPending;
    r.retry_count += 1;
    r.result_text.clear();
    r.error_code.clear();
    r.error_message.clear();
    r.events.push_back(JobEvent{nextSeq(), std::string(kEventRetry), "", now()});
  });
}

std::vector<indexEntry> JobStore::indexSnapshot() {
  std::shared_lock lock(mu_);
  std::vector<indexEntry> out;
  out.reserve(index_.size());
  for (const Row& row : index_) out.push_back(row.entry);
  return out;
}

}  // namespace quillor
