/*
 * Sorts tools into capability categories by plain substring matches of keywords, and keeps every
 * namespace's classified tools grouped by category. classifyTool lower-cases the name and
 * description and walks the keyword table built once by capabilityKeywords. rebuild takes the
 * exclusive lock to drop one namespace's entries and add its newly classified tools. has and
 * toolsFor take the shared lock and only read.
 */
#include "bridge/mcp/capability_index.h"

#include <algorithm>
#include <mutex>

namespace quillor {

const std::vector<CapabilityKeywords>& capabilityKeywords() {
  // A function-local static is initialised once even with concurrent callers. Row order is the
  // priority order classifyTool uses.
  static const std::vector<CapabilityKeywords> table = {
      {kCapabilityResearch,
       {"search", "web", "browse", "fetch", "scrape", "crawl", "query_web", "google"}},
      {kCapabilityKnowledge,
       {"notebook", "notes", "knowledge", "summarize", "rag", "retrieve", "corpus", "document",
        "pdf", "wiki"}},
      {kCapabilityImage, {"image", "photo", "vision", "picture", "screenshot", "ocr", "diagram"}},
      {kCapabilityCode, {"code", "compile", "execute", "run", "debug", "lint", "git", "repo"}},
      {kCapabilityMedia,
       {"audio", "video", "music", "play", "stream", "spotify", "podcast", "media", "youtube"}},
  };
  return table;
}

CapabilityCategory classifyTool(std::string_view name, std::string_view description) {
  std::string text;
  text.reserve(name.size() + 1 + description.size());
  text.append(name).append(" ").append(description);
  // Only ASCII A–Z are folded, so any other byte must match a keyword exactly.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const CapabilityKeywords& row : capabilityKeywords()) {
    for (std::string_view keyword : row.keywords) {
      // This is a substring test with the first row winning. "display_chart" hits "play" (media),
      // and "notes_search" is research because that row is tried before knowledge.
      if (text.find(keyword) != std::string::npos) return CapabilityCategory(row.category);
    }
  }
  return {};
}

std::map<CapabilityCategory, int> CapabilityIndex::rebuild(const std::string& ns,
                                                           const std::vector<mcpToolDef>& tools) {
  std::map<CapabilityCategory, int> counts;
  std::unique_lock<std::shared_mutex> g(mu_);
  // erase returns the following iterator. Emptied categories are removed so that has() and
  // toolsFor() see no stale key.
  for (auto it = byCategory_.begin(); it != byCategory_.end();) {
    std::erase_if(it->second, [&](const CapabilityEntry& e) { return e.Namespace == ns; });
    it = it->second.empty() ? byCategory_.erase(it) : std::next(it);
  }
  for (const mcpToolDef& tool : tools) {
    CapabilityCategory category = classifyTool(tool.Name, tool.Description);
    // Tools with no category are neither indexed nor counted.
    if (category.empty()) continue;
    byCategory_[category].push_back(
        CapabilityEntry{ns, ns + "_" + tool.Name, tool.Description, category});
    ++counts[category];
  }
  return counts;
}

bool CapabilityIndex::has(std::string_view category) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = byCategory_.find(category);
  return it != byCategory_.end() && !it->second.empty();
}

std::vector<CapabilityEntry> CapabilityIndex::toolsFor(std::string_view category) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = byCategory_.find(category);
  if (it == byCategory_.end()) return {};
  // A copy is returned, so the caller can keep using it after the shared lock is released.
  return it->second;
}

}  // namespace quillor
