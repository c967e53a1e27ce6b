// fetchContextSummary: the phone's summary of its context memory, which the
// MCP server's initialize and the API agents append to their instructions.
//
// One POST of {"uri":"quillor://context"} to the phone's resources/read, at
// the bridge's current phone URL, within 15 s of the caller's context. Every
// failure yields empty text; only a transport failure is logged.
//
// Thread-safe: any number of calls may run at once.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// How long the summary request may take.
inline constexpr std::chrono::seconds kContextSummaryTimeout{15};

/// The phone's context summary, or empty text when the phone gives none or
/// cannot be asked.
std::string fetchContextSummary(const Context::Ptr& ctx, bridge& b);

}  // namespace quillor
