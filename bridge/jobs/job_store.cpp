#include "bridge/jobs/job_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/text_format.h"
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
// index.json is written in pieces of about this size, so that writing it
// never holds a copy of the whole file in memory.
constexpr size_t kIndexPiece = 64 << 10;
// Opening a store reads its job files on up to this many threads, one more
// for every this many files: a few cores cut the time of a large store while
// a busy machine keeps the rest, and a small store needs no thread at all.
constexpr size_t kMaxOpenThreads = 4;
constexpr size_t kFilesPerOpenThread = 2000;
// How much of a damaged file's text a log line shows (before its escapes).
constexpr size_t kLoggedTextBytes = 200;
// The file of a large query: <job_id>.query.
constexpr std::string_view kQueryFileSuffix = ".query";

Error notFound() { return Error(errnoText(ENOENT), &kNotFound); }

// A text of up to N bytes kept inside the object, a longer one on the heap:
// the timestamps of this system fit inside.
template <size_t N>
class CompactText {
  static_assert(N >= sizeof(std::string*) && N < 255);

 public:
  CompactText() = default;
  explicit CompactText(std::string_view s) {
    if (s.size() <= N) {
      len_ = static_cast<uint8_t>(s.size());
      std::memcpy(buf_, s.data(), s.size());
    } else {
      len_ = kOnHeap;
      auto* p = new std::string(s);
      std::memcpy(buf_, &p, sizeof p);
    }
  }
  CompactText(CompactText&& o) noexcept : len_(std::exchange(o.len_, 0)) {
    std::memcpy(buf_, o.buf_, N);
  }
  CompactText& operator=(CompactText&& o) noexcept {
    if (this != &o) {
      reset();
      len_ = std::exchange(o.len_, 0);
      std::memcpy(buf_, o.buf_, N);
    }
    return *this;
  }
  CompactText(const CompactText&) = delete;
  CompactText& operator=(const CompactText&) = delete;
  ~CompactText() { reset(); }

  std::string_view view() const {
    if (len_ == kOnHeap) return *heap();
    return {buf_, len_};
  }

 private:
  static constexpr uint8_t kOnHeap = 255;
  std::string* heap() const {
    std::string* p = nullptr;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  void reset() {
    if (len_ == kOnHeap) delete heap();
    len_ = 0;
  }

  uint8_t len_ = 0;
  char buf_[N];
};

// An id as an index row keeps it. Ids of this system ("j-", "t-" or "r-"
// and a UUID) and bare UUIDs, in lower or upper case, take 18 bytes: their
// 32 hex digits as 16 bytes. Any other text is kept on the heap.
class CompactID {
 public:
  /// Room for the text of a packed id.
  using Buffer = std::array<char, 40>;

  CompactID() = default;
  explicit CompactID(std::string_view s) {
    if (s.empty()) return;
    std::string_view uuid = s;
    if (s.size() == 38 && s[0] != '\0' && s[1] == '-') {
      prefix_ = s[0];
      uuid = s.substr(2);
    }
    if (uuid.size() == 36 && pack(uuid)) return;
    prefix_ = 0;
    form_ = kHeap;
    auto* p = new std::string(s);
    std::memcpy(bytes_, &p, sizeof p);
  }
  CompactID(CompactID&& o) noexcept { take(o); }
  CompactID& operator=(CompactID&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  CompactID(const CompactID&) = delete;
  CompactID& operator=(const CompactID&) = delete;
  ~CompactID() { reset(); }

  bool empty() const { return form_ == kEmpty; }
  /// The id's text; a packed id is written into `buf`.
  std::string_view text(Buffer& buf) const {
    if (form_ == kEmpty) return {};
    if (form_ == kHeap) return *heap();
    const char* digits = form_ == kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t n = 0;
    if (prefix_ != 0) {
      buf[n++] = prefix_;
      buf[n++] = '-';
    }
    for (size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
      buf[n++] = digits[bytes_[i] >> 4];
      buf[n++] = digits[bytes_[i] & 15];
    }
    return {buf.data(), n};
  }
  std::string str() const {
    Buffer buf;
    return std::string(text(buf));
  }

 private:
  enum Form : uint8_t { kEmpty, kLower, kUpper, kHeap };

  // 8-4-4-4-12 hex digits, all letters of one case.
  bool pack(std::string_view uuid) {
    bool lower = false, upper = false;
    size_t nibble = 0;
    for (size_t i = 0; i < uuid.size(); ++i) {
      const char c = uuid[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
        continue;
      }
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
        lower = true;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
        upper = true;
      } else {
        return false;
      }
      if (nibble % 2 == 0) {
        bytes_[nibble / 2] = static_cast<uint8_t>(v << 4);
      } else {
        bytes_[nibble / 2] |= static_cast<uint8_t>(v);
      }
      ++nibble;
    }
    if (lower && upper) return false;
    form_ = upper ? kUpper : kLower;
    return true;
  }
  std::string* heap() const {
    std::string* p = nullptr;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void take(CompactID& o) {
    form_ = std::exchange(o.form_, kEmpty);
    prefix_ = o.prefix_;
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
  }
  void reset() {
    if (form_ == kHeap) delete heap();
    form_ = kEmpty;
  }

  uint8_t form_ = kEmpty;
  char prefix_ = 0;  // 0: a bare UUID
  uint8_t bytes_[16];
};

// ---- Reading a job file's summary --------------------------------------------------

// The members of a job record as the summary sees them.
enum class Member {
  kUnknown,
  kJobID,
  kRequestID,
  kConversationID,
  kStatus,
  kDeliveryState,
  kCreatedAt,
  kOtherString,
  kOtherInt,
  kLastEventSeq,
  kEvents,
  kSeq,
  kEventType,
  kSentSeq,
  kEventAcked,
};

struct KnownMember {
  std::string_view key;
  Member member;
};

// Exactly the members decodeJobRecord reads, at the record's level and at
// an event's.
constexpr KnownMember kRecordMembers[] = {
    {"job_id", Member::kJobID},
    {"request_id", Member::kRequestID},
    {"trace_id", Member::kOtherString},
    {"conversation_id", Member::kConversationID},
    {"device_id", Member::kOtherString},
    {"type", Member::kOtherString},
    {"query", Member::kOtherString},
    {"query_file", Member::kOtherString},
    {"context", Member::kOtherString},
    {"status", Member::kStatus},
    {"delivery_state", Member::kDeliveryState},
    {"delivery_attempts", Member::kOtherInt},
    {"last_event_seq", Member::kLastEventSeq},
    {"events", Member::kEvents},
    {"result_text", Member::kOtherString},
    {"error_code", Member::kOtherString},
    {"error_message", Member::kOtherString},
    {"retry_count", Member::kOtherInt},
    {"created_at", Member::kCreatedAt},
    {"updated_at", Member::kOtherString},
    {"acked_at", Member::kOtherString},
};
constexpr KnownMember kEventMembers[] = {
    {"seq", Member::kSeq},        {"type", Member::kEventType},   {"stage", Member::kOtherString},
    {"ts", Member::kOtherString}, {"sent_seq", Member::kSentSeq}, {"acked", Member::kEventAcked},
};

// Notes a stored sequence number of the bridge's own in a summary.
void countSeq(jobFileSummary& s, int64_t n) {
  if (n > kMaxRecordedSeq) {
    ++s.foreignSeqs;
  } else {
    s.highestSeq = std::max(s.highestSeq, n);
  }
}

// The handler of Boost's parser behind summarizeJobFile. It follows the
// record's object and its events and gives up (unsure) on anything a plain
// record written by encodeJobRecord would not hold, leaving the verdict to
// the full decoder: a member of another type, a key that matches a member
// only but for case (the decoder matches those too), a repeated member, a
// number that is not a signed 64-bit integer, a null event. Values of
// unknown members are passed over whatever they hold.
class SummaryHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  jobFileSummary out;
  bool unsure = false;
  bool complete = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    switch (level_) {
      case Level::kTop:
        level_ = Level::kRecord;
        return true;
      case Level::kEvents:
        level_ = Level::kEvent;
        eventSeen_ = 0;
        eventSeq_.reset();
        eventSent_.reset();
        eventType_.clear();
        return true;
      default:
        if (pending_ == Member::kUnknown) return skip_ = 1, true;
        return giveUp(ec);
    }
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    if (level_ == Level::kEvent) {
      level_ = Level::kEvents;
      // The acceptance of a phone's submission carries the phone's number.
      if (eventSeq_ && eventType_ != kEventAccepted) countSeq(out, *eventSeq_);
      if (eventSent_ && *eventSent_ > 0) countSeq(out, *eventSent_);
      if (eventSeq_) {
        JobEvent ev;
        ev.seq = *eventSeq_;
        ev.sent_seq = SentSeq::fromStored(eventSent_);
        out.maxReplayKey = std::max(out.maxReplayKey, replayKey(ev));
      }
    } else {
      level_ = Level::kTop;
      complete = true;
    }
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    if (level_ == Level::kTop || level_ == Level::kEvents) return giveUp(ec);
    if (pending_ == Member::kEvents) {
      level_ = Level::kEvents;
      return true;
    }
    if (pending_ == Member::kUnknown) return skip_ = 1, true;
    return giveUp(ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    level_ = Level::kRecord;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(key);
      key = text_;
    }
    const bool event = level_ == Level::kEvent;
    const auto& members = event ? std::span<const KnownMember>(kEventMembers)
                                : std::span<const KnownMember>(kRecordMembers);
    uint32_t& seen = event ? eventSeen_ : recordSeen_;
    pending_ = Member::kUnknown;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].key == key) {
        if ((seen & (1u << i)) != 0) return giveUp(ec);
        seen |= 1u << i;
        pending_ = members[i].member;
        break;
      }
      if (equalsIgnoreCase(members[i].key, key)) return giveUp(ec);
    }
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0 && captured() != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    if (level_ == Level::kEvents || level_ == Level::kTop) return giveUp(ec);
    if (pending_ == Member::kUnknown || pending_ == Member::kOtherString) return true;
    std::string* into = captured();
    if (into == nullptr) return giveUp(ec);
    if (text_.empty()) {
      into->assign(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      *into = std::move(text_);
      text_.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    if (level_ == Level::kEvents || level_ == Level::kTop) return giveUp(ec);
    switch (pending_) {
      case Member::kUnknown:
      case Member::kOtherInt:
        return true;
      case Member::kLastEventSeq:
        countSeq(out, i);
        return true;
      case Member::kSeq:
        eventSeq_ = i;
        return true;
      case Member::kSentSeq:
        if (i > 0) countSeq(out, i);
        eventSent_ = i;
        return true;
      default:
        return giveUp(ec);
    }
  }
  // Numbers beyond a signed 64-bit integer and fractions: the decoder knows
  // their rules (range, rounding).
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code& ec) {
    return giveUp(ec);
  }
  bool on_double(double, json::string_view, boost::system::error_code& ec) { return giveUp(ec); }
  bool on_bool(bool, boost::system::error_code& ec) {
    if (skip_ == 0 && level_ == Level::kEvent && pending_ == Member::kEventAcked) return true;
    return scalar(ec);
  }
  bool on_null(boost::system::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Level { kTop, kRecord, kEvents, kEvent };

  bool giveUp(boost::system::error_code& ec) {
    unsure = true;
    ec = json::error::syntax;
    return false;
  }
  // A value that no known member may hold.
  bool scalar(boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    if (level_ == Level::kEvents || level_ == Level::kTop) return giveUp(ec);
    return pending_ == Member::kUnknown || giveUp(ec);
  }
  std::string* captured() {
    if (level_ == Level::kEvent) return pending_ == Member::kEventType ? &eventType_ : nullptr;
    if (level_ != Level::kRecord) return nullptr;
    switch (pending_) {
      case Member::kJobID:
        return &out.row.job_id;
      case Member::kRequestID:
        return &out.row.request_id;
      case Member::kConversationID:
        return &out.row.conversation_id;
      case Member::kStatus:
        return &out.row.status;
      case Member::kDeliveryState:
        return &out.row.delivery_state;
      case Member::kCreatedAt:
        return &out.row.created_at;
      default:
        return nullptr;
    }
  }

  Level level_ = Level::kTop;
  Member pending_ = Member::kUnknown;
  int skip_ = 0;  // depth inside the value of an unknown member
  uint32_t recordSeen_ = 0;
  uint32_t eventSeen_ = 0;
  std::optional<int64_t> eventSeq_;   // of the event being read
  std::optional<int64_t> eventSent_;  // of the event being read
  std::string eventType_;             // of the event being read
  std::string text_;                  // a key or captured string that arrives in parts
};

// Reads the file `name` of the folder `dirFd` into `buf` the way readFile
// would accept it (a regular file of at most kMaxJobFileBytes); false on any
// doubt, for readFile to tell why.
bool readJobFileAt(int dirFd, const char* name, std::string& buf) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxJobFileBytes) {
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (buf.capacity() < size + 1) buf.reserve(size + 1);
  bool ok = true;
  buf.resize_and_overwrite(size + 1, [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd.get(), p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    // One byte more than its size was asked for: a file that grew in the
    // meantime is left to readFile.
    if (got > size) ok = false;
    return got;
  });
  return ok;
}

jobFileSummary summaryOf(const JobRecord& r) {
  jobFileSummary s;
  s.row = indexEntry{r.job_id, r.request_id,     r.conversation_id,
                     r.status, r.delivery_state, r.created_at};
  for (const JobEvent& e : r.events) {
    s.maxReplayKey = std::max(s.maxReplayKey, replayKey(e));
    if (e.type != kEventAccepted) countSeq(s, e.seq);
    if (e.sent_seq.sent()) countSeq(s, e.sent_seq.number());
  }
  countSeq(s, r.last_event_seq);
  return s;
}

int64_t maxReplayKey(const JobRecord& r) {
  int64_t m = 0;
  for (const JobEvent& e : r.events) m = std::max(m, replayKey(e));
  return m;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------

// ---- Records -------------------------------------------------------------------------

int64_t replayKey(const JobEvent& e) {
  PhoneEvent p;
  p.seq = e.seq;
  p.sent = e.sent_seq;
  return p.key();
}

void markAccepted(JobRecord& r, int64_t seq) {
  r.job_id = NewJobID();
  r.status = std::string(kJobAccepted);
  r.delivery_state = std::string(kDeliveryPending);
  r.created_at = jobTimestampNow();
  r.events.push_back(JobEvent{seq, std::string(kEventAccepted), "", r.created_at});
}

void markAcked(JobRecord& r) {
  // An ack repeated keeps the time of the first: it changes nothing.
  if (r.delivery_state == kDeliveryAcked && !r.acked_at.empty()) return;
  r.delivery_state = std::string(kDeliveryAcked);
  r.acked_at = jobTimestampNow();
}

std::vector<PhoneEvent> phoneEventsOf(const JobRecord& r) {
  std::vector<PhoneEvent> out(r.events.size());
  const bool cancelled = r.status == kJobCancelled;
  bool retriedSince = false;
  for (size_t i = r.events.size(); i-- > 0;) {
    const JobEvent& e = r.events[i];
    PhoneEvent& p = out[i];
    p.seq = e.seq;
    p.sent = e.sent_seq;
    p.acked = e.acked;
    if (e.type == kEventRetry) retriedSince = true;
    if (cancelled) continue;
    if (e.type == kEventAccepted) {
      p.role = EventRole::kAcceptance;
    } else if (e.type == kEventResult || e.type == kEventError) {
      p.role = EventRole::kOutcome;
      p.superseded = retriedSince;
    }
  }
  return out;
}

std::string encodeJobRecord(const JobRecord& r, std::string_view indent) {
  // Written straight from the record: a query that carries a photo is not
  // first copied into a DOM. Reserved so that the text grows once when
  // nothing needs escaping.
  std::string out;
  const bool queryInText = r.query_file.empty();
  out.reserve((queryInText ? r.query.size() : 0) + r.context.size() + r.result_text.size() +
              r.error_message.size() + r.events.size() * (96 + 8 * indent.size()) + 1024);
  JsonRecordWriter w(out, indent);
  w.open('{')
      .str("job_id", r.job_id)
      .str("request_id", r.request_id)
      .str("trace_id", r.trace_id)
      .str("conversation_id", r.conversation_id)
      .str("device_id", r.device_id)
      .str("type", r.type);
  // A large query is named, in its place.
  if (queryInText) {
    w.str("query", r.query);
  } else {
    w.str("query_file", r.query_file);
  }
  w.strOmitEmpty("context", r.context)
      .str("status", r.status)
      .str("delivery_state", r.delivery_state)
      .num("delivery_attempts", r.delivery_attempts)
      .num("last_event_seq", r.last_event_seq)
      .key("events")
      .open('[');
  for (const JobEvent& e : r.events) {
    w.open('{')
        .num("seq", e.seq)
        .str("type", e.type)
        .strOmitEmpty("stage", e.stage)
        .str("ts", e.ts);
    if (std::optional<int64_t> sent = e.sent_seq.stored()) w.num("sent_seq", *sent);
    if (e.acked) w.boolean("acked", true);
    w.close();
  }
  w.close()
      .strOmitEmpty("result_text", r.result_text)
      .strOmitEmpty("error_code", r.error_code)
      .strOmitEmpty("error_message", r.error_message)
      .num("retry_count", r.retry_count)
      .str("created_at", r.created_at)
      .str("updated_at", r.updated_at)
      .strOmitEmpty("acked_at", r.acked_at)
      .close();
  return out;
}

Result<JobRecord> decodeJobRecord(std::string_view text) {
  // The long strings (a query that carries a photo) are read straight from
  // the text: the record holds them once, and no DOM holds them at all.
  JsonTextStrings inText;
  auto v = parseJson(text, JsonParseOptions{.leftInText = &inText});
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(Error(
        fmt::format("json: cannot unmarshal {} into value of type JobRecord", jsonKindName(*v)),
        &kJsonType));
  }
  JobRecord r;
  JsonDecoder d(*v, inText);
  d.field("job_id", r.job_id)
      .field("request_id", r.request_id)
      .field("trace_id", r.trace_id)
      .field("conversation_id", r.conversation_id)
      .field("device_id", r.device_id)
      .field("type", r.type)
      .field("query", r.query)
      .field("query_file", r.query_file)
      .field("context", r.context)
      .field("status", r.status)
      .field("delivery_state", r.delivery_state)
      .field("delivery_attempts", r.delivery_attempts)
      .field("last_event_seq", r.last_event_seq)
      .records("events", r.events,
               [](JsonDecoder& e, JobEvent& ev) {
                 std::optional<int64_t> sent;
                 e.field("seq", ev.seq)
                     .field("type", ev.type)
                     .field("stage", ev.stage)
                     .field("ts", ev.ts)
                     .field("sent_seq", sent)
                     .field("acked", ev.acked);
                 ev.sent_seq = SentSeq::fromStored(sent);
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

std::optional<jobFileSummary> summarizeJobFile(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  // Invalid UTF-8 is repaired by the decoder; here it only means "unsure".
  opts.allow_invalid_utf8 = false;
  json::basic_parser<SummaryHandler> p(opts);
  boost::system::error_code ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  const SummaryHandler& h = p.handler();
  if (ec || used != text.size() || h.unsure || !h.complete || h.out.row.job_id.empty()) {
    return std::nullopt;
  }
  return h.out;
}

// ---- The index in memory ---------------------------------------------------------------

// One index row, 88 bytes: the ids and the time of this system fit inside
// (see CompactID and CompactText); the words that repeat (status, delivery
// state, conversation) are numbers from the store's Names.
struct JobStore::Row {
  /// The highest replayKey among the job's events, so that a resume reads
  /// only the jobs that may hold an event the phone still needs (the rule,
  /// phoneNeeds, applied to an event with this key).
  int64_t maxSeq = 0;
  uint32_t conversation = 0;
  uint32_t status = 0;
  uint32_t delivery = 0;
  CompactID jobID;
  CompactID requestID;
  CompactText<31> createdAt;
};

// The rows in index order, in blocks of fixed size: no block moves or
// doubles as the index grows.
class JobStore::Rows {
 public:
  size_t size() const { return size_; }
  Row& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const Row& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  void push_back(Row&& r) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Row[]>(kBlock));
    (*this)[size_++] = std::move(r);
  }

  /// Keeps the rows for which `keep(position)` is true, in their order.
  template <class Keep>
  void retain(Keep&& keep) {
    size_t w = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (!keep(i)) continue;
      if (w != i) (*this)[w] = std::move((*this)[i]);
      ++w;
    }
    for (size_t i = w; i < size_; ++i) (*this)[i] = Row{};
    size_ = w;
    blocks_.resize((size_ + kBlock - 1) / kBlock);
  }

 private:
  static constexpr size_t kBlock = 512;
  std::vector<std::unique_ptr<Row[]>> blocks_;
  size_t size_ = 0;
};

// The distinct short texts of the rows, each stored once.
class JobStore::Names {
 public:
  uint32_t id(std::string_view s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    const std::string& kept = texts_.emplace_back(s);
    const auto n = static_cast<uint32_t>(texts_.size() - 1);
    ids_.emplace(kept, n);
    return n;
  }
  std::optional<uint32_t> find(std::string_view s) const {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    return std::nullopt;
  }
  std::string_view text(uint32_t id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// Positions of rows by one of their ids: open addressing over the rows
// themselves, four bytes a slot. The first row with a given id wins.
class JobStore::PositionTable {
 public:
  using KeyOf = std::string_view (*)(const Row&, CompactID::Buffer&);
  explicit PositionTable(KeyOf keyOf) : keyOf_(keyOf) {}

  void clear() {
    slots_.clear();
    used_ = 0;
  }

  std::optional<size_t> find(std::string_view key, const Rows& rows) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    CompactID::Buffer buf;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return std::nullopt;
      if (keyOf_(rows[s - 1], buf) == key) return s - 1;
    }
  }

  /// Adds the row at `pos` under its key, unless a row has that key already.
  void insert(size_t pos, const Rows& rows) {
    if ((used_ + 1) * 2 > slots_.size()) grow(rows);
    place(pos, rows);
  }

 private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void place(size_t pos, const Rows& rows) {
    CompactID::Buffer keyBuf, buf;
    const std::string_view key = keyOf_(rows[pos], keyBuf);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        slots_[i] = static_cast<uint32_t>(pos + 1);
        ++used_;
        return;
      }
      if (keyOf_(rows[s - 1], buf) == key) return;
    }
  }

  void grow(const Rows& rows) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
    used_ = 0;
    // Every key is in the table once: the order of re-placing is free.
    for (uint32_t s : old) {
      if (s != 0) place(s - 1, rows);
    }
  }

  const KeyOf keyOf_;
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// ---- Opening -------------------------------------------------------------------------

// Reserves blocks of numbers in seq.mark (see the header).
class JobStore::SeqMark : public SeqReservation {
 public:
  SeqMark(std::string path, FileOps& ops) : path_(std::move(path)), ops_(ops) {}

  Result<int64_t> reserve(int64_t seq) override {
    const int64_t mark = std::min(kMaxSeq, seq + (kSeqBlock - 1));
    if (auto s = writeFileAtomic(path_, fmt::format("{}\n", mark), kFileMode, ops_); !s) {
      // No number goes out above the old mark; the next one tries again.
      // Logged once until a write succeeds: every number asks while it fails.
      if (!failing_.exchange(true)) QLOG("[job-store] write seq mark: {}", s.error());
      return std::unexpected(s.error());
    }
    if (failing_.exchange(false)) QLOG("[job-store] seq mark written again: {}", mark);
    return mark;
  }

 private:
  const std::string path_;
  FileOps& ops_;
  std::atomic<bool> failing_{false};
};

JobStore::JobStore(std::string dir, Clock& clock, FileOps& ops, Clock::Duration indexWriteDelay)
    : dir_(std::move(dir)),
      clock_(clock),
      ops_(ops),
      indexWriteDelay_(indexWriteDelay),
      names_(std::make_unique<Names>()),
      rows_(std::make_unique<Rows>()),
      byJob_(std::make_unique<PositionTable>(
          [](const Row& r, CompactID::Buffer& buf) { return r.jobID.text(buf); })),
      byRequest_(std::make_unique<PositionTable>(
          [](const Row& r, CompactID::Buffer& buf) { return r.requestID.text(buf); })) {
  static_assert(sizeof(Row) <= 88, "a row of the index stays small");
}

JobStore::~JobStore() {
  Close();
  if (seqMark_) removeSeqReservation(seqMark_.get());
}

Result<std::shared_ptr<JobStore>> NewJobStore(const std::string& dir, Clock& clock, FileOps& ops,
                                              Clock::Duration indexWriteDelay,
                                              uint64_t checkpointBytes) {
  if (auto s = ensureDir(dir, kDirMode); !s) {
    // ensureDir's text already reads "mkdir <path>: <cause>".
    return std::unexpected(s.error());
  }
  auto journal = Journal::open(dir, ops, checkpointBytes);
  if (!journal) return failWrap(journal.error(), "open journal");
  auto store = std::make_shared<JobStore>(dir, clock, ops, indexWriteDelay);
  store->journal_ = std::move(*journal);
  JobStore::Recorded recorded;
  if (auto s = store->rebuildIndex(recorded); !s) return failWrap(s.error(), "rebuild index");
  store->resumeMark_ = std::make_unique<ResumeMark>(dir + "/resume.mark", ops);
  recorded.anything = store->resumeMark_->load() || recorded.anything;
  recorded.highest = std::max(recorded.highest, store->resumeMark_->highest());
  store->openSeqMark(recorded);
  try {
    store->writer_ = std::thread([s = store.get()] { s->indexWriterLoop(); });
  } catch (const std::system_error& e) {
    // Without the writer every change writes the index at once.
    QLOG("[job-store] index writer not started: {}", e.what());
    store->closed_ = true;
    store->FlushIndex();
  }
  return store;
}

// ---- The sequence mark ---------------------------------------------------------------

void JobStore::openSeqMark(const Recorded& recorded) {
  const std::string path = dir_ + "/seq.mark";
  // Why the mark cannot be taken as the bridge left it; empty when it can.
  std::string damage;
  bool missing = false;
  int64_t mark = 0;
  if (auto text = readFile(path, 64); text) {
    const std::string_view digits = trimSpace(*text);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      damage = fmt::format("not a number: {}", quote(excerpt(digits, kLoggedTextBytes)));
    } else if (mark < 0) {
      damage = fmt::format("{} is below 0", mark);
    } else if (mark > kMaxRecordedSeq) {
      damage = fmt::format("{} is above {}, more than a bridge hands out", mark, kMaxRecordedSeq);
    } else if (mark < recorded.stored) {
      damage = fmt::format("{} is below {}, a number stored in a job", mark, recorded.stored);
    } else if (mark < recorded.highest) {
      damage =
          fmt::format("{} is below {}, a number recorded in resume.mark", mark, recorded.highest);
    }
  } else if (!text.error().is(kNotFound)) {
    damage = text.error().message();
  } else {
    missing = recorded.anything;
  }
  if (damage.empty() && !missing) {
    raiseSeq(std::max(mark, recorded.highest));
  } else {
    // Numbers that went out unrecorded (refusals of jobs that could not be
    // stored, progress messages, the bridge's own resume after a welcome)
    // are bounded by nothing else: the margin lies far above any count of
    // them. It stays below kMaxSeq even from kMaxRecordedSeq.
    static_assert(kMaxRecordedSeq + kLostMarkMargin < kMaxSeq);
    const int64_t from = recorded.highest + kLostMarkMargin;
    raiseSeq(from);
    if (missing) {
      QLOG(
          "[job-store] seq mark {} is missing beside stored jobs: numbering goes on from {}, {} "
          "above the highest number recorded",
          path, from, kLostMarkMargin);
    } else {
      QLOG(
          "[job-store] ignoring unreadable seq mark {} ({}): numbering goes on from {}, {} above "
          "the highest number recorded",
          path, damage, from, kLostMarkMargin);
    }
  }
  seqMark_ = std::make_shared<SeqMark>(path, ops_);
  installSeqReservation(seqMark_);
}

// Reads every job file once: the index rows, in created_at order, and the
// highest sequence number stored. Files are summarised without building
// their records; only a file the summary is unsure of is decoded whole.
Status JobStore::rebuildIndex(Recorded& recorded) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return failf("open {}: {}", dir_, errnoText(errno));
  }
  // Texts the journal holds that are not in their files yet (or removals)
  // stand for those files.
  std::unordered_map<std::string, Journal::Pending> pending;
  for (auto& [key, p] : journal_->pending()) pending.emplace(std::move(key), std::move(p));
  std::vector<std::string> names;
  std::vector<std::string> queryFiles;
  std::set<std::string, std::less<>> ids;  // of the jobs that exist
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".json") && name != "index.json") {
      const std::string id(name.substr(0, name.size() - 5));
      if (auto p = pending.find(id); p != pending.end()) {
        if (p->second.text == nullptr) continue;  // removed
      } else {
        names.emplace_back(name);
      }
      ids.insert(id);
    } else if (name.size() > kQueryFileSuffix.size() && name.ends_with(kQueryFileSuffix)) {
      queryFiles.emplace_back(name);
    }
  }
  for (const auto& [id, p] : pending) {
    if (p.text != nullptr) ids.insert(id);
  }

  // Reading the files is most of the work of an open: a few threads share
  // them, each file read once.
  std::vector<std::optional<jobFileSummary>> sums(names.size());
  const int dirFd = ::dirfd(d);
  auto summarize = [&](size_t from, size_t to) {
    std::string buf;
    for (size_t i = from; i < to; ++i) {
      const std::string& name = names[i];
      if (validJobID(std::string_view(name).substr(0, name.size() - 5)) &&
          readJobFileAt(dirFd, name.c_str(), buf)) {
        sums[i] = summarizeJobFile(buf);
      }
    }
  };
  const size_t workers = std::clamp<size_t>(names.size() / kFilesPerOpenThread, 1, kMaxOpenThreads);
  const size_t share = (names.size() + workers - 1) / workers;
  std::vector<std::thread> helpers;
  for (size_t w = 1; w < workers; ++w) {
    const size_t from = std::min(names.size(), w * share);
    const size_t to = std::min(names.size(), from + share);
    try {
      helpers.emplace_back(summarize, from, to);
    } catch (const std::system_error&) {
      summarize(from, to);
    }
  }
  summarize(0, std::min(names.size(), share));
  for (std::thread& t : helpers) t.join();
  ::closedir(d);

  // A file the summary was unsure of is decoded whole, and skipped with a
  // log line when that fails too.
  std::vector<jobFileSummary> found;
  found.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!sums[i]) {
      const std::string id = names[i].substr(0, names[i].size() - 5);
      auto r = readJob(id, nullptr, false);
      if (!r) {
        QLOG("[job-store] skipping corrupt job file {}: {}", names[i], r.error());
        recorded.anything = true;
        continue;
      }
      sums[i] = summaryOf(*r);
    }
    found.push_back(std::move(*sums[i]));
  }
  for (const auto& [id, p] : pending) {
    if (p.text == nullptr) continue;
    std::optional<jobFileSummary> sum = summarizeJobFile(*p.text);
    if (!sum) {
      auto r = readJob(id, nullptr, false);
      if (!r) {
        QLOG("[job-store] skipping corrupt job {} of the journal: {}", id, r.error());
        recorded.anything = true;
        continue;
      }
      sum = summaryOf(*r);
    }
    found.push_back(std::move(*sum));
  }
  sums = {};
  names = {};
  // Queries whose job was never made (a creation that did not finish) or
  // is gone.
  size_t orphans = 0;
  for (const std::string& name : queryFiles) {
    if (ids.contains(std::string_view(name).substr(0, name.size() - kQueryFileSuffix.size()))) {
      continue;
    }
    if (ops_.remove(dir_ + "/" + name)) ++orphans;
  }
  if (orphans > 0) QLOG("[job-store] removed {} query files without a job", orphans);

  std::vector<uint32_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return found[a].row.created_at < found[b].row.created_at;
  });

  *rows_ = Rows();
  int64_t highestSeq = 0;
  size_t foreign = 0;
  for (uint32_t i : order) {
    const jobFileSummary& s = found[i];
    highestSeq = std::max(highestSeq, s.highestSeq);
    foreign += static_cast<size_t>(s.foreignSeqs);
    rows_->push_back(makeRow(s.row, s.maxReplayKey));
  }
  reindex();
  if (foreign > 0) {
    QLOG("[job-store] passed over {} event numbers above {}, which no bridge hands out", foreign,
         kMaxRecordedSeq);
  }
  // Events numbered from here on come after these (openSeqMark).
  recorded.stored = highestSeq;
  recorded.highest = std::max(recorded.highest, highestSeq);
  recorded.anything = recorded.anything || rows_->size() > 0;
  indexChanged();
  QLOG("[job-store] rebuilt index: {} jobs in {}", rows_->size(), dir_);
  return {};
}

// ---- Files ---------------------------------------------------------------------------

std::string JobStore::jobPath(std::string_view id) const {
  return fmt::format("{}/{}.json", dir_, id);
}

std::string JobStore::indexPath() const { return dir_ + "/index.json"; }

std::string JobStore::now() { return jobTimestamp(clock_.wallNow()); }

Result<JobRecord> JobStore::readJob(const std::string& id, std::string* textOut,
                                    bool withQuery) const {
  if (!validJobID(id)) return failWrap(notFound(), fmt::format("read job {}", id));
  std::optional<LargeBufferScope> large;
  Result<JobRecord> r;
  {
    Result<std::string> text = journal_->read(id, kMaxJobFileBytes);
    if (!text) return failWrap(text.error(), fmt::format("read job {}", id));
    // A job that carries a photo: its text goes back once decoded.
    if (text->size() >= kLargeBufferBytes) large.emplace();
    r = decodeJobRecord(*text);
    if (textOut != nullptr) *textOut = std::move(*text);
  }
  if (!r) return failWrap(r.error(), fmt::format("unmarshal job {}", id));
  if (withQuery && !r->query_file.empty()) {
    // Only the name the store gives it: a job file names no other file.
    if (r->query_file != r->job_id + std::string(kQueryFileSuffix)) {
      return failf("read job {}: query file {} is not its own", id, quote(r->query_file));
    }
    if (!large) large.emplace();
    auto query = readFile(fmt::format("{}/{}", dir_, r->query_file), kMaxJobFileBytes);
    if (!query) return failWrap(query.error(), fmt::format("read job {}: query", id));
    r->query = std::move(*query);
  }
  return r;
}

Result<uint64_t> JobStore::writeJob(const JobRecord& r) {
  if (!validJobID(r.job_id)) return failf("write job {}: invalid job id", quote(r.job_id));
  // A job that carries a photo in its text: the text goes back once written.
  std::optional<LargeBufferScope> large;
  if ((r.query_file.empty() ? r.query.size() : 0) + r.context.size() + r.result_text.size() >=
      kLargeBufferBytes) {
    large.emplace();
  }
  auto n = journal_->append(r.job_id, std::make_shared<const std::string>(encodeJobRecord(r)));
  if (!n) return failWrap(n.error(), fmt::format("write job {}", r.job_id));
  return n;
}

Status JobStore::writeQueryFile(JobRecord& r) {
  if (r.query.size() < kLargeQueryBytes || !r.query_file.empty() || !validJobID(r.job_id)) {
    return {};
  }
  // Created under its final name, never over an existing one: the file of
  // a job that exists is its own. Synced, and its name too, before the
  // job's first change can be.
  const std::string name = r.job_id + std::string(kQueryFileSuffix);
  const std::string path = fmt::format("{}/{}", dir_, name);
  auto fd = ops_.createExclusive(path, kFileMode);
  if (!fd) {
    if (fd.error().is(kAlreadyExists)) return failf("job {} already exists", r.job_id);
    return failWrap(fd.error(), fmt::format("write query of job {}", r.job_id));
  }
  Status st = ops_.writeAll(*fd, r.query);
  if (st) st = ops_.sync(*fd);
  Status closed = ops_.close(*fd);
  if (st && !closed) st = closed;
  if (st) st = ops_.syncDir(dir_);
  if (!st) {
    (void)ops_.remove(path);
    return failWrap(st.error(), fmt::format("write query of job {}", r.job_id));
  }
  r.query_file = name;
  return {};
}

void JobStore::removeQueryFile(const std::string& jobID) {
  if (!validJobID(jobID)) return;
  (void)ops_.remove(fmt::format("{}/{}{}", dir_, jobID, kQueryFileSuffix));
}

namespace {
// The innermost batch of this thread.
thread_local JobStore::Batch* tlsBatch = nullptr;
}  // namespace

JobStore::Batch::Batch(JobStore& store) : store_(store), outer_(tlsBatch) { tlsBatch = this; }

JobStore::Batch::~Batch() {
  if (Status st = flush(); !st) QLOG("[job-store] flush of a batch: {}", st.error());
  tlsBatch = outer_;
}

Status JobStore::Batch::flush() {
  if (upTo_ == 0) return {};
  Status st = store_.commit(from_, upTo_);
  from_ = upTo_ = 0;
  return st;
}

Status JobStore::settle(uint64_t n) {
  for (Batch* b = tlsBatch; b != nullptr; b = b->outer_) {
    if (&b->store_ == this) {
      if (b->from_ == 0) b->from_ = n;
      b->upTo_ = std::max(b->upTo_, n);
      return {};
    }
  }
  return commit(n, n);
}

Status JobStore::commit(uint64_t from, uint64_t to) {
  Status st = journal_->commit(from, to);
  // A journal whose sync failed is begun again by the retry thread.
  if (!st && journal_->broken()) wakeRetry();
  return st;
}

uint64_t JobStore::journalFlushes() const { return journal_->syncs(); }

std::optional<std::string> JobStore::problem() const {
  if (std::optional<Error> e = journal_->broken()) return "job store cannot write: " + e->message();
  return std::nullopt;
}

// The index is a few megabytes at 10,000 jobs. Writing it into a fresh file
// each time costs the allocation of all its blocks (and the freeing of the
// old file's); so the file it replaces is kept as the spare, index.json.tmp,
// and overwritten in place the next time. Readers of index.json still only
// ever see a whole file.
bool JobStore::writeIndexLocked(bool logFailure) {
  const std::string path = indexPath();
  const std::string tmp = path + ".tmp";
  const std::string spare = path + ".prev";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (logFailure) QLOG("[job-store] write index tmp: open {}: {}", tmp, errnoText(errno));
    return false;
  }
  Status st;
  size_t total = 0;
  std::string piece;
  piece.reserve(kIndexPiece + 4096);
  auto emit = [&] {
    if (st) st = ops_.writeAll(fd, piece);
    total += piece.size();
    piece.clear();
  };
  const Rows& rows = *rows_;
  if (rows.size() == 0) {
    piece = "[]";
  } else {
    piece = "[\n";
    for (size_t i = 0; i < rows.size() && st; ++i) {
      const Row& row = rows[i];
      CompactID::Buffer jobID, requestID;
      const std::string_view members[][2] = {
          {"job_id", row.jobID.text(jobID)},
          {"request_id", row.requestID.text(requestID)},
          {"conversation_id", names_->text(row.conversation)},
          {"status", names_->text(row.status)},
          {"delivery_state", names_->text(row.delivery)},
          {"created_at", row.createdAt.view()},
      };
      piece.append(i == 0 ? "  {" : ",\n  {");
      for (size_t m = 0; m < std::size(members); ++m) {
        piece.append(m == 0 ? "\n    " : ",\n    ");
        appendJsonString(piece, members[m][0]);
        piece.append(": ");
        appendJsonString(piece, members[m][1]);
      }
      piece.append("\n  }");
      if (piece.size() >= kIndexPiece) emit();
    }
    piece.append("\n]");
  }
  emit();
  if (st && ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    st = std::unexpected(Error(fmt::format("truncate {}: {}", tmp, errnoText(errno))));
  }
  if (Status closed = ops_.close(fd); st && !closed) st = closed;
  if (!st) {
    (void)ops_.remove(tmp);
    if (logFailure) QLOG("[job-store] write index tmp: {}", st.error());
    return false;
  }
  // Keep the file about to be replaced under a second name...
  (void)ops_.remove(spare);
  const bool kept = ::link(path.c_str(), spare.c_str()) == 0;
  if (auto s = ops_.rename(tmp, path); !s) {
    (void)ops_.remove(tmp);
    if (kept) (void)ops_.remove(spare);
    if (logFailure) QLOG("[job-store] rename index: {}", s.error());
    return false;
  }
  // ...and make it the next write's temporary file.
  if (kept) (void)ops_.rename(spare, tmp);
  return true;
}

bool JobStore::FlushIndex() { return flushIndex(true); }

bool JobStore::flushIndex(bool logFailure) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> w(indexWriteMu_);
    std::shared_lock lock(mu_);
    uint64_t changes = 0;
    {
      std::lock_guard<std::mutex> g(writerMu_);
      changes = changes_;
      if (changes == written_) return true;
    }
    ok = writeIndexLocked(logFailure);
    std::lock_guard<std::mutex> g(writerMu_);
    (ok ? written_ : failed_) = changes;
  }
  // The retry thread writes it once it can, without waiting for a change.
  if (!ok) wakeRetry();
  return ok;
}

void JobStore::indexChanged() {
  {
    std::lock_guard<std::mutex> g(writerMu_);
    ++changes_;
  }
  writerCv_.notify_one();
}

void JobStore::afterChange() {
  if (closed_.load()) FlushIndex();
}

void JobStore::indexWriterLoop() {
  std::unique_lock<std::mutex> lk(writerMu_);
  for (;;) {
    // A change that failed to reach the file waits for the next change.
    writerCv_.wait(lk,
                   [&] { return writerStop_ || (changes_ != written_ && changes_ != failed_); });
    if (writerStop_) return;
    // Let the changes of the next moment join this write.
    writerCv_.wait_for(lk, indexWriteDelay_, [&] { return writerStop_; });
    if (writerStop_) return;
    lk.unlock();
    FlushIndex();
    lk.lock();
  }
}

void JobStore::stopIndexWriter() {
  {
    std::lock_guard<std::mutex> g(writerMu_);
    writerStop_ = true;
  }
  writerCv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void JobStore::Close() {
  if (!closed_.exchange(true)) {
    stopIndexWriter();
    stopRetry();
  }
  // Whatever batches of other threads left to flush, the job files, and no
  // journal left live.
  if (journal_) journal_->close();
  FlushIndex();
}

// ---- Rows ----------------------------------------------------------------------------

JobStore::Row JobStore::makeRow(const indexEntry& e, int64_t maxSeq) {
  Row row;
  row.jobID = CompactID(e.job_id);
  row.requestID = CompactID(e.request_id);
  row.createdAt = CompactText<31>(e.created_at);
  row.maxSeq = maxSeq;
  row.conversation = names_->id(e.conversation_id);
  row.status = names_->id(e.status);
  row.delivery = names_->id(e.delivery_state);
  return row;
}

indexEntry JobStore::entryOf(const Row& row) const {
  return indexEntry{row.jobID.str(),
                    row.requestID.str(),
                    std::string(names_->text(row.conversation)),
                    std::string(names_->text(row.status)),
                    std::string(names_->text(row.delivery)),
                    std::string(row.createdAt.view())};
}

std::optional<size_t> JobStore::findRow(std::string_view jobID) const {
  return byJob_->find(jobID, *rows_);
}

void JobStore::refreshRow(const JobRecord& r) {
  if (auto i = findRow(r.job_id)) {
    Row& row = (*rows_)[*i];
    row.status = names_->id(r.status);
    row.delivery = names_->id(r.delivery_state);
    row.maxSeq = maxReplayKey(r);
  }
}

void JobStore::reindex() {
  byJob_->clear();
  byRequest_->clear();
  const Rows& rows = *rows_;
  for (size_t i = 0; i < rows.size(); ++i) {
    byJob_->insert(i, rows);
    if (!rows[i].requestID.empty()) byRequest_->insert(i, rows);
  }
}

// ---- Operations ----------------------------------------------------------------------

Status JobStore::createLocked(JobRecord& r, uint64_t& n) {
  if (!validJobID(r.job_id)) return failf("invalid job id {}", quote(r.job_id));
  // Pending in the journal, or in its file.
  bool exists = false;
  if (std::optional<Journal::Pending> p = journal_->lookup(r.job_id)) {
    exists = p->text != nullptr;
  } else {
    struct stat st;
    exists = ::stat(jobPath(r.job_id).c_str(), &st) == 0;
  }
  if (exists) return failf("job {} already exists", r.job_id);
  const std::string t = now();
  if (r.created_at.empty()) r.created_at = t;
  r.updated_at = t;
  if (r.status.empty()) r.status = kJobAccepted;
  if (r.delivery_state.empty()) r.delivery_state = kDeliveryPending;
  auto written = writeJob(r);
  if (!written) return std::unexpected(written.error());
  n = *written;
  rows_->push_back(makeRow(summaryOf(r).row, maxReplayKey(r)));
  const size_t pos = rows_->size() - 1;
  byJob_->insert(pos, *rows_);
  if (!r.request_id.empty()) byRequest_->insert(pos, *rows_);
  indexChanged();
  return {};
}

Status JobStore::Create(JobRecord r) {
  // Its large query first, before the lock: it is written once.
  if (Status st = writeQueryFile(r); !st) return st;
  Status st;
  uint64_t n = 0;
  {
    std::unique_lock lock(mu_);
    st = createLocked(r, n);
  }
  if (!st) {
    if (!r.query_file.empty()) removeQueryFile(r.job_id);
    return st;
  }
  afterChange();
  return settle(n);
}

Result<JobStore::FindOrCreateResult> JobStore::FindOrCreate(JobRecord r) {
  // The job of the first row with the request id, when there is one.
  auto existing = [&]() -> std::optional<Result<FindOrCreateResult>> {
    if (r.request_id.empty()) return std::nullopt;
    auto i = byRequest_->find(r.request_id, *rows_);
    if (!i) return std::nullopt;
    auto found = readJob((*rows_)[*i].jobID.str());
    if (!found) return std::unexpected(found.error());
    return FindOrCreateResult{std::move(*found), false};
  };
  // A request that came again is answered without writing its query.
  {
    std::shared_lock lock(mu_);
    if (auto found = existing()) return std::move(*found);
  }
  if (Status st = writeQueryFile(r); !st) return std::unexpected(st.error());
  Result<FindOrCreateResult> out;
  uint64_t n = 0;
  {
    std::unique_lock lock(mu_);
    std::optional<Result<FindOrCreateResult>> found = existing();
    Status st;
    if (!found) st = createLocked(r, n);
    if (found || !st) {
      if (!r.query_file.empty()) removeQueryFile(r.job_id);
      if (found) return std::move(*found);
      return std::unexpected(st.error());
    }
    out = FindOrCreateResult{std::move(r), true};
  }
  afterChange();
  if (auto s = settle(n); !s) return std::unexpected(s.error());
  return out;
}

Result<JobRecord> JobStore::Get(const std::string& id) {
  std::shared_lock lock(mu_);
  return readJob(id);
}

Status JobStore::change(const std::string& id, const NumberedMutator& mutate, bool numbered,
                        JobRecord* stored, Reached* reached) {
  uint64_t n = 0;
  {
    std::unique_lock lock(mu_);
    std::string before;
    // A query in its own file stays there: the change writes its name.
    auto r = readJob(id, &before, false);
    if (!r) return std::unexpected(r.error());
    if (reached != nullptr) *reached = Reached::kRead;
    int64_t seq = 0;
    if (numbered) {
      Result<int64_t> n = nextSeq();
      if (!n) return failWrap(n.error(), fmt::format("number event of job {}", id));
      seq = *n;
    }
    const std::string jobID = r->job_id;
    // Set first, for a mutator to stamp its event with.
    const std::string stamped = now();
    std::string previous = std::exchange(r->updated_at, stamped);
    mutate(*r, seq);
    r->job_id = jobID;  // a mutator changes a job, it cannot move it
    // A change that leaves the record as it was (a repeated ack, a number
    // already recorded) writes nothing.
    if (r->updated_at == stamped) {
      std::swap(r->updated_at, previous);
      if (encodeJobRecord(*r) == before) {
        if (stored != nullptr) *stored = std::move(*r);
        return {};
      }
      std::swap(r->updated_at, previous);
    }
    auto written = writeJob(*r);
    if (!written) return std::unexpected(written.error());
    n = *written;
    if (reached != nullptr) *reached = Reached::kMade;
    refreshRow(*r);
    indexChanged();
    if (stored != nullptr) *stored = std::move(*r);
  }
  afterChange();
  return settle(n);
}

Status JobStore::Update(const std::string& id, const Mutator& mutate, JobRecord* stored) {
  return change(
      id, [&](JobRecord& r, int64_t) { mutate(r); }, false, stored, nullptr);
}

Status JobStore::UpdateNumbered(const std::string& id, const NumberedMutator& mutate,
                                JobRecord* stored) {
  return change(id, mutate, true, stored, nullptr);
}

JobStore::KeepOutcome JobStore::UpdateOrKeep(const std::string& id, NumberedMutator mutate,
                                             JobRecord* stored) {
  Reached reached = Reached::kNothing;
  Status st = change(id, mutate, true, stored, &reached);
  if (st || reached != Reached::kRead) return {std::move(st), false};
  keep(Kept{0, id, std::move(mutate)}, st.error());
  return {std::move(st), true};
}

void JobStore::keep(Kept k, const Error& why) {
  QLOG("[job-store] Keeping the change of job {} until it can be written: {}", k.id, why);
  {
    std::lock_guard<std::mutex> g(retryMu_);
    k.ticket = ++lastTicket_;
    kept_.push_back(std::move(k));
  }
  wakeRetry();
}

void JobStore::ReportKeptTo(const void* owner, Written report) {
  std::lock_guard<std::mutex> g(retryMu_);
  reportOwner_ = owner;
  report_ = std::move(report);
}

void JobStore::ForgetOwner(const void* owner) {
  std::lock_guard<std::mutex> r(reportMu_);
  std::lock_guard<std::mutex> g(retryMu_);
  if (reportOwner_ == owner) {
    reportOwner_ = nullptr;
    report_ = nullptr;
  }
}

size_t JobStore::keptCount() {
  std::lock_guard<std::mutex> g(retryMu_);
  return kept_.size();
}

bool JobStore::retryWantedLocked() {
  if (!kept_.empty() || journal_->broken()) return true;
  std::lock_guard<std::mutex> w(writerMu_);
  return changes_ != written_ && changes_ == failed_;
}

void JobStore::wakeRetry() {
  {
    std::lock_guard<std::mutex> g(retryMu_);
    if (retryStop_) return;
    if (!retryThread_.joinable()) {
      retryCtx_ = Context::withCancel(Context::background());
      try {
        retryThread_ = std::thread([this] { retryLoop(); });
      } catch (const std::system_error& e) {
        // The next change that needs it tries again.
        QLOG("[job-store] retry thread not started: {}", e.what());
        return;
      }
    }
  }
  retryCv_.notify_all();
}

void JobStore::retryLoop() {
  std::unique_lock<std::mutex> lk(retryMu_);
  for (;;) {
    retryCv_.wait(lk, [&] { return retryStop_ || retryWantedLocked(); });
    if (retryStop_) return;
    const Context::Ptr ctx = retryCtx_;
    lk.unlock();
    const bool slept = clock_.sleep(ctx, kStoreRetryInterval);
    if (slept) {
      retryPass();
      retryPasses_.fetch_add(1);
    }
    lk.lock();
    if (!slept) return;
  }
}

void JobStore::retryPass() {
  // A journal whose sync failed first: no change is taken until it is
  // begun again.
  if (Status st = journal_->repair(); !st) return;
  bool indexFailed = false;
  {
    std::lock_guard<std::mutex> w(writerMu_);
    indexFailed = changes_ != written_ && changes_ == failed_;
  }

  std::vector<uint64_t> tickets;
  {
    std::lock_guard<std::mutex> g(retryMu_);
    for (const Kept& k : kept_) tickets.push_back(k.ticket);
  }
  for (uint64_t ticket : tickets) {
    std::string id;
    NumberedMutator mutate;
    {
      std::lock_guard<std::mutex> g(retryMu_);
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&](const Kept& k) { return k.ticket == ticket; });
      if (it == kept_.end()) continue;
      id = it->id;
      mutate = it->mutate;
    }
    JobRecord stored;
    Reached reached = Reached::kNothing;
    Status st = change(id, mutate, true, &stored, &reached);
    if (!st && reached == Reached::kRead) continue;  // not yet: the next pass tries again
    // Written, or its job is gone: it leaves the list, and a change written
    // is reported (while nothing can forget its owner).
    std::lock_guard<std::mutex> r(reportMu_);
    Written report;
    {
      std::lock_guard<std::mutex> g(retryMu_);
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&](const Kept& k) { return k.ticket == ticket; });
      if (it == kept_.end()) continue;
      report = report_;
      kept_.erase(it);
    }
    if (!st && reached != Reached::kMade) {
      QLOG("[job-store] Dropping the kept change of job {}: {}", id, st.error());
      continue;
    }
    QLOG("[job-store] Wrote the kept change of job {}", id);
    if (report) report(stored);
  }
  // Last, so that it holds the changes written above.
  if (indexFailed) flushIndex(false);
}

void JobStore::stopRetry() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(retryMu_);
    retryStop_ = true;
    if (retryCtx_) retryCtx_->cancel();
    t = std::move(retryThread_);
  }
  retryCv_.notify_all();
  if (t.joinable()) t.join();
}

Result<std::optional<JobRecord>> JobStore::FindByRequestID(const std::string& requestID) {
  std::shared_lock lock(mu_);
  auto i = byRequest_->find(requestID, *rows_);
  if (!i) return std::optional<JobRecord>();
  auto r = readJob((*rows_)[*i].jobID.str());
  if (!r) return std::unexpected(r.error());
  return std::optional<JobRecord>(std::move(*r));
}

template <class Pred>
std::vector<JobRecord> JobStore::listLocked(Pred&& pred, int limit) {
  std::vector<JobRecord> out;
  const Rows& rows = *rows_;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!pred(rows[i])) continue;
    auto r = readJob(rows[i].jobID.str());
    if (!r) continue;
    out.push_back(std::move(*r));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

std::vector<JobRecord> JobStore::ListByStatus(std::string_view status, int limit) {
  std::shared_lock lock(mu_);
  const std::optional<uint32_t> wanted = names_->find(status);
  if (!wanted) return {};
  return listLocked([&](const Row& row) { return row.status == *wanted; }, limit);
}

std::vector<JobRecord> JobStore::ListUndelivered() {
  std::shared_lock lock(mu_);
  const std::optional<uint32_t> acked = names_->find(kDeliveryAcked);
  const std::optional<uint32_t> completed = names_->find(kJobCompleted);
  const std::optional<uint32_t> failed = names_->find(kJobFailed);
  return listLocked(
      [&](const Row& row) {
        return row.delivery != acked && (row.status == completed || row.status == failed);
      },
      0);
}

std::vector<JobRecord> JobStore::ListByConversation(std::string_view conversationID,
                                                    std::string_view deliveryState, int limit) {
  std::shared_lock lock(mu_);
  const std::optional<uint32_t> conversation = names_->find(conversationID);
  const std::optional<uint32_t> delivery = names_->find(deliveryState);
  if (!conversation || (!deliveryState.empty() && !delivery)) return {};
  return listLocked(
      [&](const Row& row) {
        return row.conversation == *conversation &&
               (deliveryState.empty() || row.delivery == *delivery);
      },
      limit);
}

template <class RowFilter, class Pick>
std::vector<replayEvent> JobStore::listEvents(RowFilter&& mayHold, Pick&& pick, bool* complete) {
  std::vector<replayEvent> out;
  {
    std::shared_lock lock(mu_);
    const std::optional<uint32_t> cancelled = names_->find(kJobCancelled);
    const Rows& rows = *rows_;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      if (row.status == cancelled || !mayHold(row)) continue;
      // What a resume sends needs no query.
      auto r = readJob(row.jobID.str(), nullptr, false);
      if (!r) {
        if (complete) *complete = false;
        continue;
      }
      auto rec = std::make_shared<const JobRecord>(std::move(*r));
      const std::vector<PhoneEvent> events = phoneEventsOf(*rec);
      for (size_t e = 0; e < events.size(); ++e) {
        if (pick(events[e])) out.push_back(replayEvent{rec, rec->events[e]});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const replayEvent& a, const replayEvent& b) {
    return a.event.seq < b.event.seq;
  });
  return out;
}

std::vector<replayEvent> JobStore::EventsSince(int64_t after) {
  // Its highest key: no event of the job lies above it.
  return listEvents([&](const Row& row) { return row.maxSeq > after; },
                    [&](const PhoneEvent& e) { return e.key() > after; }, nullptr);
}

Status JobStore::MarkSent(const std::string& id, std::string_view type, int64_t eventSeq,
                          int64_t sent) {
  return Update(id, [&](JobRecord& r) {
    // An envelope numbered before the connection that a resume settled on
    // may have been lost with its own: the event keeps counting as unsent.
    if (sent < resumeMark_->settled()) return;
    for (auto e = r.events.rbegin(); e != r.events.rend(); ++e) {
      if (e->type != type) continue;
      if (eventSeq != 0 ? e->seq != eventSeq : !e->sent_seq.forLink()) continue;
      e->sent_seq = e->sent_seq.laterOf(SentSeq::sentAs(sent));
      return;
    }
  });
}

Status JobStore::Acknowledge(const std::string& id, const ReadStamp& read) {
  // The connection and the numbers the ack could have seen are its own,
  // taken as it was read: it may be handled after newer envelopes went out,
  // and after its connection dropped.
  Vouched v = resumeMark_->now();
  v.current = read.first;
  v.upTo = read.highest;
  return Update(id, [&](JobRecord& r) {
    const std::vector<PhoneEvent> events = phoneEventsOf(r);
    bool outcome = false;
    for (const PhoneEvent& e : events) {
      outcome =
          outcome || (e.role == EventRole::kOutcome && !e.superseded && ackVouchesFor(e.sent, v));
    }
    // An ack while the job has no outcome the phone may have had vouches for
    // nothing: an outcome that comes after it is as undelivered as any.
    if (!outcome) return;
    markAcked(r);
    for (size_t i = 0; i < events.size(); ++i) {
      const PhoneEvent& e = events[i];
      if (e.role != EventRole::kOther && !e.superseded && ackVouchesFor(e.sent, v)) {
        r.events[i].acked = true;
      }
    }
  });
}

Status JobStore::NoteLinkStart(int64_t first) { return resumeMark_->noteStart(first); }

JobStore::Resend JobStore::EventsToResend(int64_t last) {
  Resend out;
  out.vouched = resumeMark_->vouched(last);
  const Vouched rows = out.vouched.forRows();
  out.events = listEvents(
      // Its highest key stands for every event of the job.
      [&](const Row& row) { return phoneNeeds(PhoneEvent::withKey(row.maxSeq), rows); },
      [&](const PhoneEvent& e) { return phoneNeeds(e, out.vouched); }, &out.complete);
  return out;
}

Vouched JobStore::VouchedNow() { return resumeMark_->now(); }

void JobStore::SettleResume(int64_t atMost) { resumeMark_->settle(atMost); }

int JobStore::Cleanup(std::chrono::system_clock::duration maxAge) {
  size_t count = 0;
  std::vector<std::string> ids;
  uint64_t first = 0, last = 0;
  {
    std::unique_lock lock(mu_);
    const auto cutoff = clock_.wallNow() - maxAge;
    const std::optional<uint32_t> acked = names_->find(kDeliveryAcked);
    Rows& rows = *rows_;
    std::vector<bool> removed(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!acked || rows[i].delivery != *acked) continue;
      auto created = parseRFC3339(rows[i].createdAt.view());
      if (!created || *created >= cutoff) continue;
      // The removal goes through the journal like any change (its file
      // goes once it is synced), so that nothing older brings it back. A
      // job whose removal cannot be written stays, for the next cleanup.
      std::string id = rows[i].jobID.str();
      auto n = journal_->append(id, nullptr);
      if (!n) {
        QLOG("[job-store] record the removal of job {}: {}", id, n.error());
        continue;
      }
      if (first == 0) first = *n;
      last = *n;
      removed[i] = true;
      ++count;
      ids.push_back(std::move(id));
    }
    if (count > 0) {
      rows.retain([&](size_t i) { return !removed[i]; });
      reindex();
      indexChanged();
    }
  }
  if (count > 0) {
    afterChange();
    // Their queries go once their removals are on disk.
    if (Status st = commit(first, last); st) {
      for (const std::string& id : ids) removeQueryFile(id);
    } else {
      QLOG("[job-store] removal of old jobs: {}", st.error());
    }
  }
  return static_cast<int>(count);
}

int JobStore::FailStaleRunning() {
  struct Stale {
    std::string id, status, createdAt;
  };
  std::vector<Stale> stale;
  {
    std::shared_lock lock(mu_);
    const std::optional<uint32_t> running = names_->find(kJobRunning);
    const std::optional<uint32_t> accepted = names_->find(kJobAccepted);
    const Rows& rows = *rows_;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      if (row.status != running && row.status != accepted) continue;
      stale.push_back(Stale{row.jobID.str(), std::string(names_->text(row.status)),
                            std::string(row.createdAt.view())});
    }
  }
  int count = 0;
  // One flush for all of them.
  Batch batch(*this);
  for (const Stale& job : stale) {
    KeepOutcome out = UpdateOrKeep(job.id, [](JobRecord& r, int64_t seq) {
      // Kept for later, it fails the job only if nothing changed it since.
      if (r.status != kJobRunning && r.status != kJobAccepted) return;
      r.status = kJobFailed;
      r.error_code = kJobErrorStale;
      r.error_message = kStaleJobMessage;
      // Meant for the phone: replayed until its link has carried it.
      r.events.push_back(
          JobEvent{seq, std::string(kEventError), "", r.updated_at, SentSeq::notSent()});
    });
    if (!out.status) {
      // A job that cannot be read is passed over; one read but not written
      // is kept and failed once it can be.
      if (out.kept)
        QLOG("[job-store] Failed to update stale job {}: {}", job.id, out.status.error());
      continue;
    }
    QLOG("[job-store] Marked stale {} job {} as failed (created {})", job.status, job.id,
         job.createdAt);
    ++count;
  }
  return count;
}

std::vector<JobRecord> JobStore::ListRetryable(int64_t maxRetries,
                                               std::chrono::system_clock::duration window) {
  std::shared_lock lock(mu_);
  const auto cutoff = clock_.wallNow() - window;
  const std::optional<uint32_t> failed = names_->find(kJobFailed);
  std::vector<JobRecord> out;
  if (!failed) return out;
  const Rows& rows = *rows_;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].status != *failed) continue;
    auto created = parseRFC3339(rows[i].createdAt.view());
    if (!created || *created < cutoff) continue;
    auto r = readJob(rows[i].jobID.str());
    if (!r || r->retry_count >= maxRetries) continue;
    out.push_back(std::move(*r));
  }
  return out;
}

Status JobStore::ResetForRetry(const std::string& id) {
  return UpdateNumbered(id, [this](JobRecord& r, int64_t seq) {
    r.status = kJobAccepted;
    r.delivery_state = kDeliveryPending;
    r.retry_count += 1;
    r.result_text.clear();
    r.error_code.clear();
    r.error_message.clear();
    r.events.push_back(JobEvent{seq, std::string(kEventRetry), "", now()});
  });
}

std::vector<indexEntry> JobStore::indexSnapshot() {
  std::shared_lock lock(mu_);
  std::vector<indexEntry> out;
  const Rows& rows = *rows_;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(entryOf(rows[i]));
  return out;
}

}  // namespace quillor
