/*
 * Runs the Node.js phone simulator as a child process and talks to it over HTTP. start launches it
 * on a kernel-chosen loopback port and reads its first stdout line, a JSON object whose "url"
 * becomes url(). startPaired calls start with the pairing arguments, then writes the matching Mac
 * config.json. control sends requests to the /_control/ routes at that url. The destructor kills
 * and reaps the child before cancelling the context it was started under.
 */
#include "tests/support/phone_sim_process.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/json.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor::testing {

// ctx_ is a cancellable context owned by the instance; the child runs under it and the destructor
// cancels it once the child is reaped.
Result<std::unique_ptr<PhoneSimProcess>> PhoneSimProcess::start(std::vector<std::string> args) {
  const std::string script = repoFile("tools/phone-sim/phone-sim.js");
  std::unique_ptr<PhoneSimProcess> sim(new PhoneSimProcess());
  sim->ctx_ = Context::withCancel(Context::background());
  ProcessSpec spec;
  spec.program = "node";
  // Port 0 makes the simulator take any free port, so the real one is known only from the ready
  // line; the caller's args follow these fixed ones.
  spec.args = {script, "--host", "127.0.0.1", "--port", "0", "--quiet"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = currentEnvironment();
  auto child = ChildProcess::start(sim->ctx_, spec, ChildOptions{});
  if (!child) return failWrap(child.error(), "phone simulator");
  sim->child_ = std::move(*child);
  // Node.js starts in well under a second on an idle machine; the limit
  // only keeps a wedged child from hanging the test.
  auto line =
      sim->child_->readLine(Context::withTimeout(sim->ctx_, std::chrono::seconds(120)), 65536);
  // The ready line, read with a cap of 65536 bytes, must be a JSON object with a "url" key;
  // anything else fails start.
  if (!line) return failWrap(line.error(), "phone simulator ready line");
  auto ready = parseJson(*line);
  if (!ready || !ready->is_object() || !ready->as_object().contains("url")) {
    return failf("phone simulator: unexpected ready line {}", *line);
  }
  sim->url_ = std::string(ready->as_object().at("url").as_string());
  return sim;
}

Result<std::unique_ptr<PhoneSimProcess>> PhoneSimProcess::startPaired(const std::string& macID,
                                                                      const std::string& phoneID,
                                                                      const std::string& secret,
                                                                      const std::string& home) {
  auto sim = start({"--device-id", phoneID, "--mac-device-id", macID, "--shared-secret", secret});
  if (!sim) return sim;
  const std::string port = (*sim)->url().substr((*sim)->url().rfind(':') + 1);
  const std::string dir = home + "/Library/Application Support/QUILLOR";
  std::error_code ec;
  // ec takes any error, such as an existing folder, so creation never throws here.
  std::filesystem::create_directories(dir, ec);
  writeFile(dir + "/config.json",
            fmt::format(R"({{"device_id":"{}","paired_phones":[{{"device_id":"{}",)"
                        R"("display_name":"Sim","shared_secret":"{}",)"
                        R"("addresses":["127.0.0.1"],"port":{},"is_active":true}}]}})",
                        macID, phoneID, secret, port),
            0600);
  return sim;
}

// The kill result is ignored because the child may already have exited; wait reaps it either way.
// When start failed before child_ was set, only the context is cancelled.
PhoneSimProcess::~PhoneSimProcess() {
  if (child_) {
    (void)child_->kill(SIGKILL);
    child_->wait();
  }
  ctx_->cancel();
}

// The URL is url_ + "/_control/" + route, e.g. route "jobs" gives ".../_control/jobs". The
// background context leaves only http_'s 180 s limit to bound the call.
Result<boost::json::object> PhoneSimProcess::control(const std::string& method,
                                                     const std::string& route,
                                                     const boost::json::value& body) {
  HttpRequest req;
  req.method = method;
  req.url = url_ + "/_control/" + route;
  if (!body.is_null()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = toJson(body);
  }
  auto resp = http_.send(Context::background(), req);
  if (!resp) return failWrap(resp.error(), "control " + route);
  auto v = parseJson(resp->body);
  if (!v || !v->is_object())
    return failf("control {}: reply is not an object: {}", route, resp->body);
  const auto& obj = v->as_object();
  // Success depends on a boolean "ok" that is true, not on the HTTP status, which only shows up in
  // the error text.
  if (!obj.contains("ok") || !obj.at("ok").is_bool() || !obj.at("ok").as_bool()) {
    return failf("control {}: {} {}", route, resp->status, resp->body);
  }
  return obj;
}

}  // namespace quillor::testing
