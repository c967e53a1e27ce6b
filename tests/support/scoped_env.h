// ScopedEnv: sets environment variables for one test and puts the old values
// back, in reverse order, when it goes out of scope. Not thread-safe (the
// environment is process-wide): use it before starting threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillor::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  /// One variable: set(name, value).
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  /// Sets `name` to `value`, or unsets it when `value` is none.
  void set(const std::string& name, const std::optional<std::string>& value);
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillor::testing
