// Test helper of the main window's tests: content options under which the
// pairing sheet browses nothing and sends no datagram beyond loopback.
#pragma once

#include <vector>

#include "app/ui/main_content.h"

namespace quillor::testing {

/// The sheet closes `dismissDelayMs` after a pairing.
inline app::ContentOptions quietContentOptions(int dismissDelayMs) {
  app::ContentOptions options;
  options.pairing.browseBonjour = false;
  options.pairing.bonjourWaitMs = 1;
  options.pairing.dismissDelayMs = dismissDelayMs;
  options.pairing.discovery.interfaces = [] { return std::vector<quillor::NetInterface>{}; };
  options.pairing.discovery.globalBroadcast = false;
  options.pairing.discovery.udpPort = 9;  // nobody answers
  options.pairing.discovery.udpWaitMs = 50;
  return options;
}

}  // namespace quillor::testing
