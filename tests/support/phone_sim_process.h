// PhoneSimProcess: the phone simulator (tools/phone-sim, Node.js) as a child
// process for C++ tests that need the real phone's peer, such as its
// WebSocket job channel. The simulator listens on a free loopback port and
// is scripted through its control interface.
//
// The script is the source tree's tools/phone-sim/phone-sim.js. One test
// thread uses an instance; the destructor ends the child.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/process.h"

namespace quillor::testing {

class PhoneSimProcess {
 public:
  /// Starts the simulator with `args` added to its command line.
  static Result<std::unique_ptr<PhoneSimProcess>> start(std::vector<std::string> args = {});
  /// Starts the simulator as the phone `phoneID`, paired with the Mac
  /// `macID` by the shared secret `secret` (base64), and writes the Mac's
  /// config.json under `home` with that phone as its active one.
  static Result<std::unique_ptr<PhoneSimProcess>> startPaired(const std::string& macID,
                                                              const std::string& phoneID,
                                                              const std::string& secret,
                                                              const std::string& home);
  ~PhoneSimProcess();
  PhoneSimProcess(const PhoneSimProcess&) = delete;
  PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

  /// "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

  /// Calls the control route `route` (after /_control/) with `method` and a
  /// JSON body (none when null); returns the reply object. A reply with ok
  /// false is an error carrying the reply text.
  Result<boost::json::object> control(const std::string& method, const std::string& route,
                                      const boost::json::value& body = nullptr);

 private:
  PhoneSimProcess() = default;
  Context::Ptr ctx_;
  std::unique_ptr<ChildProcess> child_;
  std::string url_;
  HttpClient http_{std::chrono::seconds(180)};  // above the simulator's longest wait
};

}  // namespace quillor::testing
