/*
 * Keeps service entries in a name-ordered map behind a shared mutex: Register and setStatus lock
 * it exclusively, while Get and All share it and return copies, so callers never hold references
 * into the map.
 */
#include "bridge/services/service_registry.h"

#include <mutex>
#include <utility>

namespace quillor {

boost::json::object toJson(const ServiceEntry& e) {
  boost::json::object o;
  o["name"] = e.name;
  o["url"] = e.url;
  o["type"] = e.type;
  o["status"] = e.status;
  return o;
}

void ServiceRegistry::Register(const std::string& name, ServiceEntry entry) {
  std::unique_lock<std::shared_mutex> g(mu);
  // insert_or_assign lets a later Register of the same name replace the earlier entry.
  services.insert_or_assign(name, std::move(entry));
}

std::optional<ServiceEntry> ServiceRegistry::Get(const std::string& name) const {
  std::shared_lock<std::shared_mutex> g(mu);
  auto it = services.find(name);
  if (it == services.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceEntry> ServiceRegistry::All() const {
  std::shared_lock<std::shared_mutex> g(mu);
  std::vector<ServiceEntry> out;
  out.reserve(services.size());
  // Output follows map order, that is, sorted by registry key.
  for (const auto& [name, e] : services) out.push_back(e);
  return out;
}

void ServiceRegistry::setStatus(const std::string& name, const std::string& status) {
  std::unique_lock<std::shared_mutex> g(mu);
  auto it = services.find(name);
  // An unknown name is ignored, so a health probe never creates an entry.
  if (it != services.end()) it->second.status = status;
}

std::shared_ptr<ServiceRegistry> newServiceRegistry() {
  return std::make_shared<ServiceRegistry>();
}

}  // namespace quillor
