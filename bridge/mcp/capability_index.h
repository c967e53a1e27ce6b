// Capability index: external tools sorted into the five capability
// categories ("research", "knowledge", "image", "code", "media") by keywords
// in their names and descriptions, so that the task router and the job
// executor can ask for, say, a knowledge tool without knowing which servers
// are connected.
//
// classifyTool is pure. CapabilityIndex holds the entries of every namespace
// by category; it is thread-safe (one read/write lock over its map, never
// held while calling out).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/agents/capability.h"
#include "bridge/mcp/stdio_client.h"

namespace quillor {

/// The keywords of one category, in the order they are tried.
struct CapabilityKeywords {
  std::string_view category;
  std::vector<std::string_view> keywords;
};

/// The categories in the order classifyTool tries them.
const std::vector<CapabilityKeywords>& capabilityKeywords();

/// The category of a tool: the first category (in table order) one of whose
/// keywords occurs anywhere in the lower-cased "<name> <description>"; empty
/// when none does.
CapabilityCategory classifyTool(std::string_view name, std::string_view description);

class CapabilityIndex {
 public:
  CapabilityIndex() = default;
  CapabilityIndex(const CapabilityIndex&) = delete;
  CapabilityIndex& operator=(const CapabilityIndex&) = delete;

  /// Replaces every entry of namespace `ns` with the classified tools of
  /// `tools` (categories left empty are dropped). Returns the number of
  /// entries added per category.
  std::map<CapabilityCategory, int> rebuild(const std::string& ns,
                                            const std::vector<mcpToolDef>& tools);

  /// True when at least one tool of `category` is indexed.
  bool has(std::string_view category) const;
  /// A copy of the entries of `category`, in namespace-rebuild order; empty
  /// when none.
  std::vector<CapabilityEntry> toolsFor(std::string_view category) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<CapabilityCategory, std::vector<CapabilityEntry>, std::less<>>
      byCategory_;  // guarded by mu_
};

}  // namespace quillor
