// ServiceRegistry: the Docker services the daemon knows by name.
//
// Start-up registers the PostgREST endpoint as "api" once the Compose stack
// is up; the health route moves an entry between "running" and "stopped".
// Every entry is read and written under `mu`; readers get copies, so the
// proxy and the list never see an entry while the health check changes it.
// Thread-safe.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quillor {

/// One registered service. JSON keys are the member names.
struct ServiceEntry {
  std::string name;
  /// Base URL without a trailing "/".
  std::string url;
  /// "postgrest".
  std::string type;
  /// "running" or "stopped".
  std::string status;
};

/// The entry as {"name","url","type","status"}.
boost::json::object toJson(const ServiceEntry& e);

class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  /// Stores `entry` under `name`, replacing an entry of that name.
  void Register(const std::string& name, ServiceEntry entry);
  /// A copy of the entry named `name`; none when there is none.
  std::optional<ServiceEntry> Get(const std::string& name) const;
  /// Copies of all entries, ordered by their names in the registry.
  std::vector<ServiceEntry> All() const;
  /// Sets the status of the entry named `name`, if there is one.
  void setStatus(const std::string& name, const std::string& status);

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, ServiceEntry> services;  // guarded by mu
};

/// An empty registry.
std::shared_ptr<ServiceRegistry> newServiceRegistry();

}  // namespace quillor
