#include "tests/support/stopped_process.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillor::testing {
namespace {

// Whether every thread of `pid` is stopped ('T'); the states seen otherwise.
bool allStopped(pid_t pid, std::string& states) {
  states.clear();
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    states += procState((task.path() / "stat").string());
  }
  if (ec) states = "no /proc entry: " + ec.message();
  return !ec && !states.empty() && states.find_first_not_of('T') == std::string::npos;
}

}  // namespace

// The letter follows the command name, which is in parentheses and may hold
// anything, including ") ".
char procState(const std::string& stat) {
  std::ifstream in(stat);
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  if (line.empty()) return '\0';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

std::string stopProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (::kill(pid, SIGSTOP) != 0) return std::string("kill: ") + std::strerror(errno);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string states;
  while (!allStopped(pid, states)) {
    if (std::chrono::steady_clock::now() >= end) {
      return "not all threads stopped; their states: " + states;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

}  // namespace quillor::testing
