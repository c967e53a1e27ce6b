// FakeModelServer: the scaffolding shared by the fake model services
// (FakeAnthropic, FakeOpenAI): a loopback HttpTestServer, the script of
// replies, the rules broken so far and the parsed request bodies.
//
// A subclass implements handle(), which runs on the server's thread with
// mu_ held, checks the request in its own wire format and answers it with
// the helpers below. Subclasses must call stopServing() first thing in their
// destructor, so that no request reaches handle() while their members are
// being destroyed. Thread-safe.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_test_server.h"

namespace quillor::testing {

class FakeModelServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };

  virtual ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  /// The n-th request gets the n-th reply; requests after the script get the
  /// last one. Restarts the count.
  void script(std::vector<Reply> replies);
  /// "http://127.0.0.1:<port>"
  std::string url() const;

  /// The rules broken so far, one line each.
  std::vector<std::string> violations() const;
  /// The parsed bodies of every request, in order (null when not JSON).
  std::vector<boost::json::value> bodies() const;
  std::vector<TestRequest> requests() const;

 protected:
  FakeModelServer();

  /// Answers one request; called with mu_ held.
  virtual TestResponse handle(const TestRequest& req) = 0;

  /// Stops the server; idempotent.
  void stopServing();

  // The helpers below expect mu_ to be held.

  /// Parses `raw` and records it in bodies(); on failure records null,
  /// adds "body is not JSON" to `errs` and returns nothing.
  std::optional<boost::json::value> recordBody(const std::string& raw,
                                               std::vector<std::string>& errs);
  /// Records `errs` as violations and answers 400 with `body`.
  TestResponse reject(const std::vector<std::string>& errs, std::string body);
  /// The scripted reply for this request (a default 200 with an empty body
  /// when nothing is scripted); counts it as served.
  Reply nextReply();
  /// The HTTP answer for `reply`, with its delay and hang.
  static TestResponse respond(const Reply& reply);

  mutable std::mutex mu_;

 private:
  std::vector<Reply> script_;               // guarded by mu_
  size_t served_ = 0;                       // guarded by mu_
  std::vector<std::string> violations_;     // guarded by mu_
  std::vector<boost::json::value> bodies_;  // guarded by mu_
  HttpTestServer server_;
};

/// Small JSON accessors for the wire checks of the fakes.
namespace fake_json {
/// The member `key` of `v`, or null when `v` is not an object or lacks it.
const boost::json::value* member(const boost::json::value& v, std::string_view key);
bool isString(const boost::json::value* v);
}  // namespace fake_json

}  // namespace quillor::testing
