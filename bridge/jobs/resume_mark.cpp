#include "bridge/jobs/resume_mark.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/jobs/job_protocol.h"

namespace quillor {
namespace json = boost::json;

namespace {

// resume.mark is private to the user, like the job files beside it.
constexpr mode_t kFileMode = 0600;
// How much of a damaged file's text a log line shows (before its escapes).
constexpr size_t kLoggedTextBytes = 200;

}  // namespace

std::ostream& operator<<(std::ostream& os, const SentSeq& s) {
  if (!s.forLink()) return os << "not for the link";
  if (!s.sent()) return os << "not sent";
  return os << "sent as " << s.number();
}

// ---- The rule ------------------------------------------------------------------------

int64_t PhoneEvent::key() const {
  if (!sent.forLink()) return seq;
  return sent.sent() ? sent.number() : kNotSentKey;
}

PhoneEvent PhoneEvent::withKey(int64_t key) {
  PhoneEvent e;
  e.role = EventRole::kOutcome;
  if (key == kNotSentKey) {
    e.sent = SentSeq::notSent();
  } else {
    e.seq = key;
  }
  return e;
}

bool phoneNeeds(const PhoneEvent& e, const Vouched& v) {
  if (e.role == EventRole::kOther || e.superseded) return false;
  // On its way on the current connection: it arrives unless that drops, and
  // then the next connection's resume finds it carried by an earlier one.
  if (e.sent.sent() && e.sent.number() >= v.current) return false;
  const int64_t key = e.key();
  if (key == kNotSentKey || key > v.last) return true;
  return !e.acked && key >= v.from && key < v.below;
}

bool ackVouchesFor(const SentSeq& sent, const Vouched& v) {
  if (!sent.forLink()) return true;
  if (!sent.sent()) return false;
  const int64_t n = sent.number();
  return (n >= v.current && n <= v.upTo) || n < v.from;
}

int64_t settledAfter(const Replayed& r) {
  const bool settledAll = r.complete && r.flushed && r.shortOf == kNotSentKey;
  const int64_t up = settledAll && r.ranOn != kNotSentKey ? std::max(r.from, r.ranOn) : r.from;
  return std::min(up, r.shortOf);
}

// ---- resume.mark ---------------------------------------------------------------------

ResumeMark::ResumeMark(std::string path, FileOps& ops) : path_(std::move(path)), ops_(ops) {}

bool ResumeMark::load() {
  auto text = readFile(path_, 64 << 10);
  if (!text) {
    if (text.error().is(kNotFound)) return false;
    QLOG("[job-store] ignoring unreadable resume mark {}: {}", path_, text.error());
    return true;
  }
  std::vector<int64_t> starts;
  int64_t settled = 0;
  if (Status st = decode(*text, settled, starts); !st) {
    QLOG("[job-store] ignoring unreadable resume mark {} ({}): {}", path_, st.error(),
         quote(excerpt(trimSpace(*text), kLoggedTextBytes)));
    return true;
  }
  std::lock_guard<std::mutex> g(mu_);
  settled_.store(settled);
  starts_ = std::move(starts);
  return true;
}

int64_t ResumeMark::highest() {
  std::lock_guard<std::mutex> g(mu_);
  return std::max(settled_.load(), starts_.empty() ? 0 : starts_.back());
}

Status ResumeMark::noteStart(int64_t first) {
  std::lock_guard<std::mutex> g(mu_);
  // Numbers only grow; if they ever did not, no start recorded can be
  // trusted to bound a connection.
  if (!starts_.empty() && first < starts_.back()) starts_.clear();
  // A connection that carried nothing starts where the next one does.
  if (starts_.empty() || first > starts_.back()) {
    if (starts_.size() >= kMaxLinkStarts) starts_.erase(starts_.begin());
    starts_.push_back(first);
  }
  return writeLocked();
}

Vouched ResumeMark::vouched(int64_t last) {
  std::lock_guard<std::mutex> g(mu_);
  Vouched v;
  v.last = last;
  v.from = settled_.load();
  auto after = std::upper_bound(starts_.begin(), starts_.end(), last);
  v.below = after == starts_.begin() ? kNotSentKey : *std::prev(after);
  if (!starts_.empty()) v.current = starts_.back();
  return v;
}

Vouched ResumeMark::now() {
  std::lock_guard<std::mutex> g(mu_);
  Vouched v;
  v.from = settled_.load();
  v.below = v.from;
  if (!starts_.empty()) v.current = starts_.back();
  return v;
}

void ResumeMark::settle(int64_t atMost) {
  std::lock_guard<std::mutex> g(mu_);
  const int64_t current = starts_.empty() ? settled_.load() : starts_.back();
  const int64_t settled = std::min(current, atMost);
  settled_.store(settled);
  std::erase_if(starts_, [&](int64_t s) { return s < settled; });
  if (Status st = writeLocked(); !st) QLOG("[job-store] write resume mark: {}", st.error());
}

// Why a text is not a file this store wrote, if it is not.
Status ResumeMark::decode(std::string_view text, int64_t& settled, std::vector<int64_t>& starts) {
  auto v = parseJson(text);
  if (!v || !v->is_object()) return fail("not JSON of its form");
  const json::object& o = v->as_object();
  const json::value* s = o.if_contains("settled");
  const json::value* list = o.if_contains("starts");
  auto number = [](const json::value& n, int64_t& out) {
    if (!n.is_int64() || n.as_int64() < 0 || n.as_int64() > kMaxRecordedSeq) return false;
    out = n.as_int64();
    return true;
  };
  if (!s) return fail("no settled mark");
  if (!list || !list->is_array()) return fail("no list of connection starts");
  if (list->as_array().size() > kMaxLinkStarts) {
    return failf("more than {} connection starts", kMaxLinkStarts);
  }
  if (!number(*s, settled)) return fail("a number out of range");
  for (const json::value& n : list->as_array()) {
    int64_t start = 0;
    // In order, and none below the mark: a file that says otherwise was not
    // written by this store.
    if (!number(n, start)) return fail("a number out of range");
    if (start < settled) return fail("a start below the settled mark");
    if (!starts.empty() && start <= starts.back()) return fail("starts out of order");
    starts.push_back(start);
  }
  return {};
}

Status ResumeMark::writeLocked() {
  std::string text =
      fmt::format(R"({{"settled":{},"starts":[{}]}})", settled_.load(), fmt::join(starts_, ","));
  text += '\n';
  return writeFileAtomic(path_, text, kFileMode, ops_);
}

}  // namespace quillor
