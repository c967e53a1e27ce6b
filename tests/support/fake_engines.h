// Engines whose behaviour a test gives as a function: a web researcher, an
// app builder and the external servers' tools. Each calls its function on
// the caller's thread; the functions must be thread-safe where the code
// under test calls them from several tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/agents/engines.h"

namespace quillor::testing {

/// A researcher answering (ctx, query) with `fn`.
class FnResearcher final : public WebResearchEngine {
 public:
  using Fn = std::function<Result<std::string>(const Context::Ptr&, const std::string& query)>;
  explicit FnResearcher(Fn fn) : fn_(std::move(fn)) {}
  Result<std::string> Research(const Context::Ptr& ctx, const std::string& query,
                               const std::string&, const std::string&) override {
    return fn_(ctx, query);
  }

 private:
  Fn fn_;
};

/// An app builder answering (name, progress) with `fn`.
class FnAppBuilder final : public AppBuildEngine {
 public:
  using Fn = std::function<Result<std::string>(const std::string& name, const BuildProgressFunc&)>;
  explicit FnAppBuilder(Fn fn) : fn_(std::move(fn)) {}
  Result<std::string> Build(const Context::Ptr&, const std::string& name, const std::string&,
                            const BuildProgressFunc& progress) override {
    return fn_(name, progress);
  }

 private:
  Fn fn_;
};

/// External tools: a fixed capability list and calls answered by `call`.
class FnExternalTools final : public ExternalTools {
 public:
  using CallFn = std::function<ToolCallRoute(std::string_view name, const RawJson& params)>;
  FnExternalTools(std::vector<CapabilityEntry> entries, CallFn call)
      : entries_(std::move(entries)), call_(std::move(call)) {}
  ExternalClientMap Clients() const override { return {}; }
  ToolCallRoute RouteToolCall(const Context::Ptr&, std::string_view name,
                              const RawJson& params) override {
    return call_(name, params);
  }
  std::vector<CapabilityEntry> ToolsForCapability(std::string_view category) const override {
    std::vector<CapabilityEntry> out;
    for (const CapabilityEntry& e : entries_) {
      if (e.Category == category) out.push_back(e);
    }
    return out;
  }

 private:
  std::vector<CapabilityEntry> entries_;
  CallFn call_;
};

}  // namespace quillor::testing
