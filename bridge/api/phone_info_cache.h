// PhoneInfoCache: the phone's answers that the status route shows (its tool
// count and namespaces, its device model and system), kept so that a status
// request never waits long for a slow phone.
//
// `get` joins the refresh in flight, or starts one, and waits for it without
// holding a thread: its `done` gets that refresh's values when the refresh
// ends before `wait` does. Otherwise (and when no refresh can start) `done`
// gets the last known values at once: the tool summary of the last refresh
// in which the phone gave one, and the device information that refresh
// kept. One refresh runs at a time, however many requests wait for it.
//
// Thread-safe. Each `done` runs once, on the thread that ends its wait: the
// one that finishes the refresh, the one that ends `wait`, or the caller.
// The cache must outlive the refreshes it starts and the waits it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace quillor {

/// The phone's tool count and namespaces ("control.server_info").
struct ToolSummary {
  int64_t toolCount = 0;
  std::vector<std::string> namespaces;
};

/// The phone's model and system ("hardware.device.info").
struct DeviceInfo {
  std::string model, os;
};

class PhoneInfoCache {
 public:
  /// What one refresh got: the tool summary, none when the phone gave none;
  /// the device information, the last known when the phone gave none.
  struct Refresh {
    std::optional<ToolSummary> summary;
    DeviceInfo device;
  };
  /// The values a status reply shows.
  struct Info {
    ToolSummary summary;
    DeviceInfo device;
  };
  /// Gets the values and whether they come from a refresh that ended while
  /// the caller waited (`fresh`) or are the last known ones.
  using Done = std::function<void(Info info, bool fresh)>;
  /// Runs a refresh (which blocks) off the caller's thread; false when it
  /// cannot.
  using Start = std::function<bool(std::function<void()> refresh)>;

  PhoneInfoCache() = default;
  PhoneInfoCache(const PhoneInfoCache&) = delete;
  PhoneInfoCache& operator=(const PhoneInfoCache&) = delete;

  /// See the top of the file. `fetch` asks the phone (it runs only when this
  /// call starts the refresh); `wait` bounds the wait for it.
  void get(const Context::Ptr& wait, const Start& start, std::function<Refresh()> fetch, Done done);

  /// The last known values.
  Info last() const;
  /// Callers waiting for the refresh in flight.
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t id;
    Context::Ptr wait;  // kept alive until it ends or the refresh answers
    Done done;
  };
  void finish(const Refresh& r);

  mutable std::mutex mu_;
  Info last_;                    // guarded by mu_
  bool refreshing_ = false;      // guarded by mu_
  uint64_t nextId_ = 1;          // guarded by mu_
  std::vector<Waiter> waiters_;  // guarded by mu_: those waiting for the refresh in flight
};

}  // namespace quillor
