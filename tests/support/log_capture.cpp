#include "tests/support/log_capture.h"

#include "base/log.h"

namespace quillor::testing {

LogCapture::LogCapture() {
  Logger::global().setStderrSink([this](std::string_view line) {
    {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { Logger::global().setStderrFd(2); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  for (std::string s : lines()) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // "YYYY/MM/DD HH:MM:SS file.cpp:123: message"
    size_t sep = s.find(": ");
    out.push_back(sep == std::string::npos ? s : s.substr(sep + 2));
  }
  return out;
}

std::string LogCapture::text() {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

int LogCapture::count(std::string_view needle) {
  int n = 0;
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

int LogCapture::indexOf(std::string_view needle) {
  auto all = lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

size_t LogCapture::size() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

}  // namespace quillor::testing
