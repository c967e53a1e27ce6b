// The capability index's vocabulary: the categories of external MCP tools and
// one indexed tool. The external tool router builds the index; the task
// router and the job executor only query it, and receive copies of entries.
//
// Plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

namespace quillor {

/// One of "research", "knowledge", "image", "code", "media".
using CapabilityCategory = std::string;

inline constexpr std::string_view kCapabilityResearch = "research";
inline constexpr std::string_view kCapabilityKnowledge = "knowledge";
inline constexpr std::string_view kCapabilityImage = "image";
inline constexpr std::string_view kCapabilityCode = "code";
inline constexpr std::string_view kCapabilityMedia = "media";

/// One external tool in the capability index.
struct CapabilityEntry {
  std::string Namespace;
  /// "<namespace>_<tool>", the name under which the router routes the call.
  std::string ToolName;
  /// As the server described the tool.
  std::string Description;
  CapabilityCategory Category;

  bool operator==(const CapabilityEntry&) const = default;
};

}  // namespace quillor
