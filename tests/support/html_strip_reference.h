// The removal of script, style and noscript elements written as plainly as
// the rule reads, one element at a time from the start of the text: the
// yardstick for removeHiddenElements on small texts (it is quadratic).
#pragma once

#include <string>

#include "base/text_format.h"

namespace quillor::testing {

/// One round of the rule over `text`: for "script", "style" and "noscript"
/// in turn, each first "<name" (any case) goes through the next "</name>",
/// else through the next "/>"; an opening with neither ends that name's
/// turn. Returns whether anything was removed.
inline bool referenceRemovalRound(std::string& text) {
  bool removed = false;
  for (std::string name : {"script", "style", "noscript"}) {
    for (;;) {
      const std::string lower = asciiLower(text);
      size_t open = lower.find("<" + name);
      if (open == std::string::npos) break;
      size_t close = lower.find("</" + name + ">", open);
      if (close != std::string::npos) {
        text.erase(open, close + name.size() + 3 - open);
      } else if (size_t self = lower.find("/>", open); self != std::string::npos) {
        text.erase(open, self + 2 - open);
      } else {
        break;
      }
      removed = true;
    }
  }
  return removed;
}

}  // namespace quillor::testing
