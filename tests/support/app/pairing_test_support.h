// Test helpers: a pairing by PIN or by QR code run to its end on Qt's event
// loop (against the phone simulator of phone_sim_fixture.h).
#pragma once

#include <QString>
#include <functional>

#include "app/core/pairing_manager.h"
#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::testing {

inline app::PairingManager::Outcome pairByPin(app::PairingManager& m, int port, const QString& pin,
                                              const QString& address = "127.0.0.1") {
  using Outcome = app::PairingManager::Outcome;
  return waitFor<Outcome>(
      [&](std::function<void(Outcome)> done) { m.pairWithPhone(address, port, pin, done); });
}

inline app::PairingManager::Outcome pairByQR(app::PairingManager& m, int port) {
  using Outcome = app::PairingManager::Outcome;
  return waitFor<Outcome>(
      [&](std::function<void(Outcome)> done) { m.pairWithPhoneViaQR("127.0.0.1", port, done); });
}

}  // namespace quillor::testing
