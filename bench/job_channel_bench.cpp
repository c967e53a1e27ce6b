// job_channel_bench: how fast the job channel works through a replay and a
// burst of acknowledgements, and how long the phone waits for its pongs
// meanwhile.
//
// A real quillor-bridge daemon dials its job channel to a phone that this
// program plays: a WebSocket server on /mcp/v1/ws, beside the canned HTTP
// replies of an idle phone on the same port. Each round, against a daemon of
// its own in a new folder:
//   1. at rest, on the first connection: a ping ({"ping":N}) every few ms for
//      a second, and the wait for each pong; then a burst of pings sent at
//      once, and the rate their pongs come back (frames the daemon answers
//      without its disk);
//   2. the phone submits N jobs of a type that fails at once, reads their
//      acceptances and failures without acknowledging any, and drops the
//      connection;
//   3. replay: once the daemon has dialled again and sent its welcome, the
//      phone sends "ws.resume" from 0 and counts the job envelopes until every
//      job's outcome has come again: envelopes a second, pinging throughout;
//   4. acks: the phone sends "job.ack" for every job as fast as it can, then
//      a "job.submit" repeating the first job's request id, whose
//      "job.accepted" comes once every envelope before it was handled; the
//      acks are done once that has come and the local API's jobs/query lists
//      none of the jobs as undelivered: acks a second, pinging throughout;
//   5. photos: the phone sends P photos of M MB (image analyses, the photo as
//      base64; the daemon has no image analysis tool, so each job fails once
//      it has run) all at once, pinging throughout, and sends each one the
//      daemon refuses (a retryable "job.error" that names no job) again
//      250 ms later, until every photo's job has ended: the pong waits
//      (median and worst), the daemon's peak resident memory (VmHWM, reset
//      at the phase's start) beside its memory before, and the refusals.
// A pong names no ping, so pongs are matched to pings in order; a ping's wait
// runs from the moment the phone meant to send it (pings go out before any
// other queued frame) to its pong. Each figure stands beside its baseline from
// the same round and its target with PASS or FAIL. It is a measurement, not a
// test: it exits 0 whatever the figures, and 2 only when it cannot run at all.
//
// Usage: job_channel_bench [--bridge PATH] [--jobs N] [--rounds R]
//                          [--ping-ms M] [--burst K] [--photos P]
//                          [--photo-mb M]
// (defaults: the build's quillor-bridge, 1000 jobs, 3 rounds, a ping every
// 5 ms, bursts of 2000 pings, 30 photos of 5 MB). It speaks only the job protocol and the local
// API, so --bridge may name any build, older ones included. A round must end
// within ten minutes of its daemon's start, before the retry loop's first
// pass runs the failed jobs again. Run it where only loopback is reachable
// (scripts/bench does).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "bench/bench_daemon.h"
#include "bench/bench_phone.h"
#include "bench/bench_stats.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using quillor::HttpClient;

constexpr std::string_view kConversation = "conv-job-channel-bench";
// A job type no daemon knows: the job is stored, accepted, run and failed.
constexpr std::string_view kFailingType = "bench_unknown_type";

double msBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A round that cannot go on; the round's objects are torn down on the way
// out (the daemon stopped) before the program ends with status 2.
struct CannotRun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one phase saw on the channel.
struct Tally {
  size_t envelopes = 0;                      // job envelopes ("job.*") read
  std::unordered_set<std::string> outcomes;  // jobs whose result or error came
  size_t envelopesAtLastOutcome = 0;
  SteadyClock::time_point lastOutcome{};
  std::vector<double> pongWaitsMs;
  SteadyClock::time_point lastPong{};
};

// What the phone saw, guarded by FakePhone's mutex.
struct Seen {
  int welcomes = 0;
  // Submissions refused (a "job.error" naming no job), by request id, with
  // when the refusal came.
  std::deque<std::pair<std::string, SteadyClock::time_point>> refused;
  size_t refusals = 0;
  std::unordered_map<std::string, std::string> jobOfRequest;  // first acceptance
  std::string marker;  // a request id whose next acceptance is awaited
  std::optional<SteadyClock::time_point> markerAt;
  std::deque<SteadyClock::time_point> pingsInFlight;  // when each was meant to go
  size_t pingsLost = 0;                               // in flight on a connection that ended
  Tally tally;
};

// The phone: one io thread serves HTTP (answerPhone's canned replies) and the
// job channel on the same loopback port. Everything on the stream happens on
// that thread; the program's thread posts its sends there and waits on what
// the phone has seen.
class FakePhone {
 public:
  FakePhone() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), timer_(io_) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePhone() {
    io_.stop();
    thread_.join();
  }
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  /// Waits until `pred(seen)` holds; false when `timeout` passed first.
  bool waitUntil(const std::function<bool(const Seen&)>& pred, SteadyClock::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(seen_); });
  }
  /// Reads what the phone has seen under its lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(seen_);
  }

  /// Queues `frames` on the current connection, in order.
  void send(std::vector<std::string> frames) {
    asio::post(io_, [this, frames = std::move(frames)]() mutable {
      if (!chan_) return;
      for (auto& f : frames) chan_->frames.push_back(std::move(f));
      pump(chan_);
    });
  }
  /// A ping every `every` until stopPinging.
  void startPinging(std::chrono::microseconds every) {
    asio::post(io_, [this, every] {
      pinging_ = true;
      every_ = every;
      timer_.expires_at(SteadyClock::now());
      tick();
    });
  }
  void stopPinging() {
    asio::post(io_, [this] {
      pinging_ = false;
      timer_.cancel();
    });
  }
  /// `n` pings queued at once.
  void pingBurst(int n) {
    asio::post(io_, [this, n] {
      for (int i = 0; i < n; ++i) queuePing();
    });
  }
  /// Closes the current connection (a close frame).
  void drop() {
    asio::post(io_, [this] {
      if (!chan_) return;
      auto c = std::move(chan_);
      c->ws.async_close(websocket::close_code::going_away, [c](beast::error_code) {});
    });
  }

 private:
  struct Channel {
    explicit Channel(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer in;
    std::deque<std::string> pings, frames;
    std::string writing;
    bool busy = false;
  };

  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(FakePhone& p, tcp::socket s) : phone(p), stream(std::move(s)) {}
    FakePhone& phone;
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    void read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      if (websocket::is_upgrade(req) && req.target() == "/mcp/v1/ws") {
        phone.openChannel(stream.release_socket(), std::move(req));
        return;
      }
      quillor::testing::TestRequest tr;
      tr.method = std::string(req.method_string());
      tr.target = std::string(req.target());
      tr.body = req.body();
      const quillor::testing::TestResponse r = quillor::bench::answerPhone(phone.replies_, tr);
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(r.status));
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec && self->res.keep_alive()) self->read();
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<HttpSession>(*this, std::move(s))->read();
      }
      accept();
    });
  }

  void openChannel(tcp::socket s, http::request<http::string_body> req) {
    auto c = std::make_shared<Channel>(std::move(s));
    c->ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    c->ws.text(true);
    // A message in one frame, as a phone sends it.
    c->ws.auto_fragment(false);
    auto r = std::make_shared<http::request<http::string_body>>(std::move(req));
    c->ws.async_accept(*r, [this, c, r](beast::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(c->ws).expires_never();
      {
        // A ping on a connection that ended gets no pong.
        std::lock_guard lk(mu_);
        seen_.pingsLost += seen_.pingsInFlight.size();
        seen_.pingsInFlight.clear();
      }
      chan_ = c;
      read(c);
    });
  }

  void read(const std::shared_ptr<Channel>& c) {
    c->ws.async_read(c->in, [this, c](beast::error_code ec, size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(c->in.data());
      c->in.consume(c->in.size());
      onMessage(text);
      read(c);
    });
  }

  void onMessage(const std::string& text) {
    const auto now = SteadyClock::now();
    beast::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const json::object& o = v.get_object();
    std::lock_guard lk(mu_);
    Tally& t = seen_.tally;
    if (o.contains("pong")) {
      if (!seen_.pingsInFlight.empty()) {
        t.pongWaitsMs.push_back(msBetween(seen_.pingsInFlight.front(), now));
        seen_.pingsInFlight.pop_front();
        t.lastPong = now;
      }
      cv_.notify_all();
      return;
    }
    const json::string* type =
        o.contains("type") && o.at("type").is_string() ? &o.at("type").get_string() : nullptr;
    if (type == nullptr) return;
    if (*type == "ws.welcome") ++seen_.welcomes;
    if (type->starts_with("job.")) ++t.envelopes;
    const json::object* p = o.contains("payload") && o.at("payload").is_object()
                                ? &o.at("payload").get_object()
                                : nullptr;
    auto member = [&](const char* k) -> std::string {
      if (p == nullptr || !p->contains(k) || !p->at(k).is_string()) return {};
      return std::string(p->at(k).get_string());
    };
    if (*type == "job.accepted") {
      const std::string requestID = member("request_id");
      seen_.jobOfRequest.try_emplace(requestID, member("job_id"));
      if (!seen_.marker.empty() && requestID == seen_.marker && !seen_.markerAt) {
        seen_.markerAt = now;
      }
    } else if (*type == "job.error" && member("job_id").empty()) {
      // A refusal: the phone sends the job again later.
      const std::string trace(o.contains("trace_id") && o.at("trace_id").is_string()
                                  ? std::string_view(o.at("trace_id").get_string())
                                  : std::string_view());
      if (trace.starts_with("t-")) seen_.refused.emplace_back(trace.substr(2), now);
      ++seen_.refusals;
    } else if (*type == "job.result" || *type == "job.error") {
      if (t.outcomes.insert(member("job_id")).second) {
        t.lastOutcome = now;
        t.envelopesAtLastOutcome = t.envelopes;
      }
    }
    cv_.notify_all();
  }

  void queuePing() {
    if (!chan_) return;
    {
      std::lock_guard lk(mu_);
      seen_.pingsInFlight.push_back(SteadyClock::now());
    }
    chan_->pings.push_back(fmt::format(R"({{"ping":{}}})", ++pingNumber_));
    pump(chan_);
  }

  void tick() {
    queuePing();
    timer_.expires_at(timer_.expiry() + every_);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec && pinging_) tick();
    });
  }

  // Writes the next queued frame of `c`, pings first.
  void pump(const std::shared_ptr<Channel>& c) {
    if (c->busy) return;
    std::deque<std::string>& q = c->pings.empty() ? c->frames : c->pings;
    if (q.empty()) return;
    c->writing = std::move(q.front());
    q.pop_front();
    c->busy = true;
    c->ws.async_write(asio::buffer(c->writing), [this, c](beast::error_code ec, size_t) {
      c->busy = false;
      if (!ec) pump(c);
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::thread thread_;
  quillor::bench::PhoneReplies replies_;
  // On the io thread only.
  std::shared_ptr<Channel> chan_;
  bool pinging_ = false;
  std::chrono::microseconds every_{5000};
  int64_t pingNumber_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;  // guarded by mu_
};

// One envelope from the phone.
std::string envelope(int64_t seq, std::string_view type, std::string_view requestID,
                     json::object payload) {
  json::object e{{"v", 1},
                 {"type", type},
                 {"seq", seq},
                 {"trace_id", requestID.empty() ? "" : "t-" + std::string(requestID)},
                 {"timestamp", "2026-12-20T09:00:00Z"}};
  if (!requestID.empty()) e["request_id"] = requestID;
  e["payload"] = std::move(payload);
  return quillor::toJson(e);
}

// A photo of `bytes` bytes of base64 for analysis: the envelope is written
// around a mark that the image then takes the place of (base64 needs no
// escaping), without a pass of the writer over megabytes.
std::string photo(int64_t seq, const std::string& requestID, size_t bytes) {
  std::string frame = envelope(seq, "job.submit", requestID,
                               json::object{{"type", "image_analysis"},
                                            {"query", "@"},
                                            {"context", "What is in this photo?"},
                                            {"conversation_id", kConversation},
                                            {"device_id", "bench-phone"}});
  frame.replace(frame.find(R"("@")") + 1, 1, std::string(bytes, 'A'));
  return frame;
}

std::string submit(int64_t seq, const std::string& requestID, int i) {
  return envelope(seq, "job.submit", requestID,
                  json::object{{"type", kFailingType},
                               {"query", fmt::format("job {}", i)},
                               {"conversation_id", kConversation},
                               {"device_id", "bench-phone"}});
}

// The bench's jobs the local API lists in delivery state `state` (at most
// one is read); -1 when the API does not answer.
long listed(HttpClient& client, const std::string& api, std::string_view state) {
  const std::string jobs = quillor::bench::resultMember(
      quillor::bench::post(
          client, api + "jobs/query",
          fmt::format(R"({{"params":{{"conversation_id":"{}","delivery_state":"{}","limit":1}}}})",
                      kConversation, state)),
      "jobs");
  auto v = quillor::parseJson(jobs);
  return v && v->is_array() ? static_cast<long>(v->get_array().size()) : -1;
}

struct Options {
  std::string bridge = QUILLOR_BRIDGE_PATH;
  int jobs = 1000;
  int rounds = 3;
  std::chrono::microseconds pingEvery{5000};
  int burst = 2000;
  int photos = 30;
  size_t photoBytes = 5'000'000;
};

struct Figures {
  double restMedianMs = 0, restWorstMs = 0;
  double burstPongsPerSecond = 0;
  double setupSeconds = 0;
  double replayEnvelopes = 0;
  double replaySeconds = 0, replayPerSecond = 0, replayWorstMs = 0, replayPongs = 0;
  double ackSeconds = 0, acksPerSecond = 0, ackWorstMs = 0, ackPongs = 0;
  double photoSeconds = 0, photoMedianMs = 0, photoWorstMs = 0, photoPongs = 0;
  double photoRestMB = 0, photoPeakMB = 0, photoRefusals = 0;
  double photoConnectionsLost = 0, photoPingsLost = 0;
};

Figures runRound(const Options& o, int index) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("job-channel-bench-{}-{}", ::getpid(), index);
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::string log = (dir / "bridge.log").string();
  FakePhone phone;
  const int apiPort = quillor::bench::freePort();
  const std::string api = fmt::format("http://127.0.0.1:{}/api/v1/", apiPort);
  auto daemon =
      quillor::bench::spawnDaemon(o.bridge, apiPort, (dir / "home").string(), phone.url(), log);
  auto need = [&](bool ok, const std::string& what) {
    if (!ok) throw CannotRun(what + " (the daemon's log: " + log + ")");
  };
  const auto welcomes = [](int n) { return [n](const Seen& s) { return s.welcomes >= n; }; };
  need(phone.waitUntil(welcomes(1), 60s), "the daemon did not dial the job channel");
  quillor::bench::waitReady(api + "status");
  // Start-up tasks (probing, the outbox poller's first rounds) settle first.
  std::this_thread::sleep_for(2s);

  Figures f;
  auto startPhase = [&] { phone.with([](Seen& s) { s.tally = {}; }); };
  // Stops pinging and waits for the pongs still to come: the phase's waits.
  auto endPings = [&](const char* phase) {
    phone.stopPinging();
    need(phone.waitUntil([](const Seen& s) { return s.pingsInFlight.empty(); }, 600s),
         std::string("pongs missing after the ") + phase);
    return phone.with([](Seen& s) { return s.tally.pongWaitsMs; });
  };

  // At rest.
  startPhase();
  phone.startPinging(o.pingEvery);
  std::this_thread::sleep_for(1s);
  const quillor::bench::Summary rest = quillor::bench::summarize(endPings("rest"));
  f.restMedianMs = rest.median;
  f.restWorstMs = rest.max;
  startPhase();
  const auto burstStart = SteadyClock::now();
  phone.pingBurst(o.burst);
  need(
      phone.waitUntil(
          [&](const Seen& s) { return s.tally.pongWaitsMs.size() >= static_cast<size_t>(o.burst); },
          120s),
      "the burst's pongs did not come");
  f.burstPongsPerSecond =
      o.burst / (msBetween(burstStart, phone.with([](Seen& s) { return s.tally.lastPong; })) / 1e3);

  // The jobs: submitted, accepted and failed, none acknowledged.
  int64_t phoneSeq = 0;
  std::vector<std::string> requests, frames;
  for (int i = 0; i < o.jobs; ++i) {
    requests.push_back(fmt::format("r-bench-{}-{}", index, i));
    frames.push_back(submit(++phoneSeq, requests.back(), i));
  }
  startPhase();
  const auto setupStart = SteadyClock::now();
  phone.send(frames);
  need(phone.waitUntil(
           [&](const Seen& s) {
             return s.tally.outcomes.size() >= static_cast<size_t>(o.jobs) &&
                    s.jobOfRequest.size() >= static_cast<size_t>(o.jobs);
           },
           1800s),
       "the jobs did not all end");
  f.setupSeconds = msBetween(setupStart, SteadyClock::now()) / 1e3;
  // The daemon records that the last failures went out.
  std::this_thread::sleep_for(2s);
  phone.drop();
  need(phone.waitUntil(welcomes(2), 120s), "the daemon did not dial again");
  // Its own resume goes out right after the welcome.
  std::this_thread::sleep_for(500ms);

  // Replay: everything again from 0.
  startPhase();
  const auto replayStart = SteadyClock::now();
  phone.send({envelope(++phoneSeq, "ws.resume", "", json::object{{"last_event_seq", 0}})});
  phone.startPinging(o.pingEvery);
  need(phone.waitUntil(
           [&](const Seen& s) { return s.tally.outcomes.size() >= static_cast<size_t>(o.jobs); },
           1800s),
       "the replay did not resend every job's outcome");
  const std::vector<double> replayWaits = endPings("replay");
  phone.with([&](Seen& s) {
    f.replayEnvelopes = static_cast<double>(s.tally.envelopesAtLastOutcome);
    f.replaySeconds = msBetween(replayStart, s.tally.lastOutcome) / 1e3;
  });
  f.replayPerSecond = f.replayEnvelopes / f.replaySeconds;
  f.replayWorstMs = quillor::bench::summarize(replayWaits).max;
  f.replayPongs = static_cast<double>(replayWaits.size());

  // Acks: one for each job, then a submission repeating the first request id.
  frames.clear();
  phone.with([&](Seen& s) {
    for (const std::string& r : requests) {
      frames.push_back(
          envelope(++phoneSeq, "job.ack", r, json::object{{"job_id", s.jobOfRequest.at(r)}}));
    }
    s.marker = requests.front();
    s.markerAt.reset();
  });
  frames.push_back(submit(++phoneSeq, requests.front(), 0));
  startPhase();
  const auto ackStart = SteadyClock::now();
  phone.startPinging(o.pingEvery);
  phone.send(std::move(frames));
  need(phone.waitUntil([](const Seen& s) { return s.markerAt.has_value(); }, 1800s),
       "the submission after the acks was not answered");
  SteadyClock::time_point acksDone = *phone.with([](Seen& s) { return s.markerAt; });
  // Every ack is on record once the API lists none of the jobs as undelivered.
  HttpClient client(30s);
  for (bool first = true;; first = false) {
    const long pending = listed(client, api, "pending");
    const long delivered = listed(client, api, "delivered");
    const long left = pending < 0 || delivered < 0 ? -1 : pending + delivered;
    if (left == 0) {
      if (!first) acksDone = SteadyClock::now();
      break;
    }
    need(SteadyClock::now() - ackStart < 1800s, "the acks were never all on record");
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<double> ackWaits = endPings("acks");
  f.ackSeconds = msBetween(ackStart, acksDone) / 1e3;
  f.acksPerSecond = o.jobs / f.ackSeconds;
  f.ackWorstMs = quillor::bench::summarize(ackWaits).max;
  f.ackPongs = static_cast<double>(ackWaits.size());

  // Photos: all at once, each refused one again 250 ms after its refusal.
  std::vector<std::string> photoRequests;
  frames.clear();
  for (int i = 0; i < o.photos; ++i) {
    photoRequests.push_back(fmt::format("r-photo-{}-{}", index, i));
    frames.push_back(photo(++phoneSeq, photoRequests.back(), o.photoBytes));
  }
  const auto allEnded = [&](const Seen& s) {
    for (const std::string& r : photoRequests) {
      auto job = s.jobOfRequest.find(r);
      if (job == s.jobOfRequest.end() || !s.tally.outcomes.contains(job->second)) return false;
    }
    return true;
  };
  f.photoRestMB = quillor::bench::settledKiB(daemon->pid) / 1024.0;
  need(quillor::bench::resetPeak(daemon->pid),
       "cannot reset the daemon's peak resident memory (/proc/<pid>/clear_refs)");
  startPhase();
  int welcomed = phone.with([](Seen& s) {
    s.refused.clear();
    s.refusals = 0;
    s.pingsLost = 0;
    return s.welcomes;
  });
  const int welcomedBefore = welcomed;
  const auto photoStart = SteadyClock::now();
  phone.startPinging(o.pingEvery);
  phone.send(std::move(frames));
  while (!phone.waitUntil(allEnded, 50ms)) {
    need(SteadyClock::now() - photoStart < 600s, "the photos' jobs did not all end");
    // Which go again, under the phone's lock; the frames are made without
    // it, so that its io thread is not held up meanwhile.
    std::vector<std::string> again;
    phone.with([&](Seen& s) {
      while (!s.refused.empty() && SteadyClock::now() - s.refused.front().second >= 250ms) {
        again.push_back(s.refused.front().first);
        s.refused.pop_front();
      }
      // The link was lost: what it had not accepted goes again.
      if (s.welcomes == welcomed) return;
      welcomed = s.welcomes;
      for (const std::string& r : photoRequests) {
        if (!s.jobOfRequest.contains(r)) again.push_back(r);
      }
    });
    if (again.empty()) continue;
    for (std::string& r : again) r = photo(++phoneSeq, r, o.photoBytes);
    phone.send(std::move(again));
  }
  f.photoConnectionsLost = welcomed - welcomedBefore;
  f.photoSeconds = msBetween(photoStart, SteadyClock::now()) / 1e3;
  const std::vector<double> photoWaits = endPings("photos");
  f.photoPeakMB = quillor::bench::procStatusKiB(daemon->pid, "VmHWM:") / 1024.0;
  const quillor::bench::Summary photoPongs = quillor::bench::summarize(photoWaits);
  f.photoMedianMs = photoPongs.median;
  f.photoWorstMs = photoPongs.max;
  f.photoPongs = static_cast<double>(photoWaits.size());
  phone.with([&](Seen& s) {
    f.photoRefusals = static_cast<double>(s.refusals);
    f.photoPingsLost = static_cast<double>(s.pingsLost);
  });

  daemon->stop();
  fs::remove_all(dir);
  return f;
}

double median(std::vector<double> v) { return quillor::bench::summarize(std::move(v)).median; }
double worst(std::vector<double> v) { return quillor::bench::summarize(std::move(v)).max; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&] { return i + 1 < argc ? std::max(1, std::atoi(argv[++i])) : 0; };
    if (a == "--bridge" && i + 1 < argc) {
      o.bridge = argv[++i];
    } else if (a == "--jobs" && i + 1 < argc) {
      o.jobs = number();
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = number();
    } else if (a == "--ping-ms" && i + 1 < argc) {
      o.pingEvery = std::chrono::milliseconds(number());
    } else if (a == "--burst" && i + 1 < argc) {
      o.burst = number();
    } else if (a == "--photos" && i + 1 < argc) {
      o.photos = number();
    } else if (a == "--photo-mb" && i + 1 < argc) {
      o.photoBytes = static_cast<size_t>(number()) * 1'000'000;
    } else {
      quillor::bench::die("unknown argument " + a);
    }
  }
  std::vector<Figures> rounds;
  try {
    for (int r = 1; r <= o.rounds; ++r) rounds.push_back(runRound(o, r));
  } catch (const CannotRun& e) {
    quillor::bench::die(e.what());
  }

  std::printf(
      "job channel benchmark: %d jobs of a type that fails at once, replayed from 0 on a new "
      "connection, then acknowledged; then %d photos of %.1f MB at once; a ping every %lld ms; "
      "rounds: %d, a daemon of its own each\n",
      o.jobs, o.photos, static_cast<double>(o.photoBytes) / 1e6,
      static_cast<long long>(o.pingEvery.count() / 1000), o.rounds);
  std::printf("%-50s", "figure");
  for (int r = 1; r <= o.rounds; ++r) std::printf(" %9s", fmt::format("round {}", r).c_str());
  std::printf(" %16s %10s %6s\n", "all rounds", "target", "");
  auto row = [&](const char* name, double Figures::*field, const char* fmtOne, const char* how,
                 const char* target, std::function<bool(double)> ok) {
    std::vector<double> v;
    std::printf("%-50s", name);
    for (const Figures& f : rounds) {
      v.push_back(f.*field);
      std::printf(" %9s", fmt::format(fmt::runtime(fmtOne), f.*field).c_str());
    }
    const double all = std::string_view(how) == "worst" ? worst(v) : median(v);
    std::printf(" %16s %10s %6s\n",
                fmt::format("{} {}", how, fmt::format(fmt::runtime(fmtOne), all)).c_str(), target,
                ok ? (ok(all) ? "PASS" : "FAIL") : "");
  };
  row("pong wait at rest, median, ms", &Figures::restMedianMs, "{:.2f}", "median", "", nullptr);
  row("pong wait at rest, worst, ms", &Figures::restWorstMs, "{:.2f}", "worst", "", nullptr);
  row(fmt::format("pongs a second, {} pings at once (no disk)", o.burst).c_str(),
      &Figures::burstPongsPerSecond, "{:.0f}", "median", "", nullptr);
  row("seconds to submit the jobs until all failed", &Figures::setupSeconds, "{:.1f}", "median", "",
      nullptr);
  row("replay: job envelopes resent", &Figures::replayEnvelopes, "{:.0f}", "median", "", nullptr);
  row("replay: seconds until the last outcome", &Figures::replaySeconds, "{:.2f}", "median", "",
      nullptr);
  row("replay: envelopes a second", &Figures::replayPerSecond, "{:.0f}", "median", ">= 2000",
      [](double v) { return v >= 2000; });
  row("replay: worst pong wait, ms", &Figures::replayWorstMs, "{:.1f}", "worst", "<= 50",
      [](double v) { return v <= 50; });
  row("replay: pongs", &Figures::replayPongs, "{:.0f}", "median", "", nullptr);
  row("acks: seconds until the last is on record", &Figures::ackSeconds, "{:.2f}", "median", "",
      nullptr);
  row("acks: acks a second", &Figures::acksPerSecond, "{:.0f}", "median", "", nullptr);
  row("acks: worst pong wait, ms", &Figures::ackWorstMs, "{:.1f}", "worst", "<= 50",
      [](double v) { return v <= 50; });
  row("acks: pongs", &Figures::ackPongs, "{:.0f}", "median", "", nullptr);
  row("photos: pong wait, median, ms", &Figures::photoMedianMs, "{:.2f}", "median", "", nullptr);
  row("photos: worst pong wait, ms", &Figures::photoWorstMs, "{:.1f}", "worst", "<= 50",
      [](double v) { return v <= 50; });
  row("photos: pongs", &Figures::photoPongs, "{:.0f}", "median", "", nullptr);
  row("photos: daemon resident memory before, MB", &Figures::photoRestMB, "{:.1f}", "median", "",
      nullptr);
  row("photos: daemon peak resident memory, MB", &Figures::photoPeakMB, "{:.1f}", "worst", "",
      nullptr);
  row("photos: refused and sent again", &Figures::photoRefusals, "{:.0f}", "median", "", nullptr);
  row("photos: connections lost", &Figures::photoConnectionsLost, "{:.0f}", "worst", "0",
      [](double v) { return v == 0; });
  row("photos: pings lost with a connection", &Figures::photoPingsLost, "{:.0f}", "worst", "0",
      [](double v) { return v == 0; });
  row("photos: seconds until every photo's job ended", &Figures::photoSeconds, "{:.1f}", "median",
      "", nullptr);
  return 0;
}
