// quillor-sampling-daemon: a daemon for end-to-end tests of the sampling
// relay. It holds the singleton lock and serves the local API with the
// bridge's built-in routes, like quillor-bridge --api-port, and asks for one
// sampling answer per line of its standard input (the line is the request's
// params), printing each outcome as one JSON line:
//   {"ok":true,"role":...,"type":...,"text":...,"model":...}
//   {"ok":false,"error":...}
// It first prints {"ready":true,"port":N} once the API listens. It ends when
// its input ends. Run it inside a loopback-only network namespace.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "bridge/api/api_server.h"
#include "bridge/link/bridge.h"
#include "bridge/link/sampling_relay.h"
#include "bridge/link/singleton.h"

int main(int argc, char** argv) {
  using namespace quillor;
  int64_t port = 8436;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::stoll(argv[i + 1]);
  }
  auto release = acquirePIDFile(true);
  if (!release) {
    std::fprintf(stderr, "cannot take the singleton lock\n");
    return 1;
  }
  const char* url = std::getenv("QUILLOR_URL");
  auto b = newBridge(url != nullptr ? url : "http://127.0.0.1:9", "");
  b->apiPort = port;
  auto root = Context::withCancel(Context::background());
  auto api = newAPIServer(b, port);
  api->registerBuiltinRoutes({});
  std::thread serving([&] { api->start(root); });
  const int64_t bound = api->waitListening();

  std::mutex outMu;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(outMu);
    std::cout << line << std::endl;
  };
  print(fmt::format(R"({{"ready":{},"port":{}}})", bound > 0, bound));

  std::vector<std::thread> requests;
  std::string line;
  while (std::getline(std::cin, line)) {
    requests.emplace_back([&, params = line] {
      auto answer = requestSampling(*b, root, RawJson(params), std::chrono::seconds(60));
      boost::json::object out;
      if (answer) {
        out = {{"ok", true},
               {"role", answer->role},
               {"type", answer->contentType},
               {"text", answer->text},
               {"model", answer->model}};
      } else {
        out = {{"ok", false}, {"error", answer.error().message()}};
      }
      print(toJson(out));
    });
  }
  root->cancel();
  for (std::thread& t : requests) t.join();
  serving.join();
  (*release)();
  std::fflush(nullptr);
  std::_Exit(0);
}
