/*
 * Runs a loopback HttpTestServer whose single handler takes mu_ and passes each request to the
 * subclass's handle(), so the script, the violations and the recorded bodies change only under
 * that lock. Subclasses parse bodies with recordBody and answer broken rules with reject.
 * Otherwise they take nextReply and turn it into an HTTP answer with respond.
 */
#include "tests/support/fake_model_server.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace quillor::testing {

namespace json = boost::json;

FakeModelServer::FakeModelServer()
    : server_([this](const TestRequest& r) {
        // The accessors and script() take the same mutex, so a request never sees them
        // half-changed, and the helpers called from handle can rely on the lock being held.
        std::lock_guard<std::mutex> g(mu_);
        return handle(r);
      }) {}

FakeModelServer::~FakeModelServer() { server_.stop(); }

void FakeModelServer::stopServing() { server_.stop(); }

void FakeModelServer::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = std::move(replies);
  served_ = 0;
}

std::string FakeModelServer::url() const { return server_.url(); }

std::vector<std::string> FakeModelServer::violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

std::vector<json::value> FakeModelServer::bodies() const {
  std::lock_guard<std::mutex> g(mu_);
  return bodies_;
}

std::vector<TestRequest> FakeModelServer::requests() const { return server_.requests(); }

std::optional<json::value> FakeModelServer::recordBody(const std::string& raw,
                                                       std::vector<std::string>& errs) {
  auto parsed = parseJson(raw);
  if (!parsed) {
    errs.push_back("body is not JSON");
    // Records a null body anyway, so bodies() keeps one entry per request, in order.
    bodies_.emplace_back();
    return std::nullopt;
  }
  bodies_.push_back(*parsed);
  return std::move(*parsed);
}

namespace {
TestResponse jsonResponse(int status, std::string body) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
}  // namespace

TestResponse FakeModelServer::reject(const std::vector<std::string>& errs, std::string body) {
  violations_.insert(violations_.end(), errs.begin(), errs.end());
  return jsonResponse(400, std::move(body));
}

FakeModelServer::Reply FakeModelServer::nextReply() {
  Reply reply;
  // Clamps to the last reply. With two replies scripted, requests 0, 1 and 2 get replies 0, 1 and
  // 1; with none scripted, every request gets the default 200 with an empty body.
  if (!script_.empty()) reply = script_[std::min(served_, script_.size() - 1)];
  // Counts every served request, including those past the script's end, until script() resets the
  // count.
  ++served_;
  return reply;
}

TestResponse FakeModelServer::respond(const Reply& reply) {
  TestResponse resp = jsonResponse(reply.status, reply.body);
  resp.delay = reply.delay;
  if (reply.hang) resp.action = TestResponse::Action::kHang;
  return resp;
}

namespace fake_json {

const json::value* member(const json::value& v, std::string_view key) {
  // if_contains gives null when the key is absent, so callers test the pointer before using it.
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

bool isString(const json::value* v) { return v && v->is_string(); }

}  // namespace fake_json

}  // namespace quillor::testing
