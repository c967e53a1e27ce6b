// Carries a saved change of the paired phones to the running daemon, which
// reads config.json only when it starts.
//
// configurationSaved() decides at once what happens and says so:
// - the app's own daemon child runs: it is restarted (BridgeProcess::restart:
//   the quit path's bounded stop, waited for through the event loop, then
//   the launch path's start with the health checker's launch-time
//   configuration), and the health checker drops the old daemon's word and
//   follows the new one;
// - another daemon runs (one that holds the daemon lock, such as another
//   copy's or an AI client's, or one that answers on the API port): it is
//   never signalled; the change takes effect when it restarts;
// - none runs: the daemon is started as at launch, when its program exists.
// The restart begins from the event loop, so that what is saved in the same
// turn (the dashboard's phone URL after a pairing) is read by the new daemon
// too; a change saved while a restart waits for the old daemon to end is
// read by that restart's start.
//
// Lives on the main thread. The bridge process and the health checker must
// outlive it.
#pragma once

#include <QObject>

#include "app/core/bridge_process.h"
#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"

namespace quillor::app {

class BridgeRestarter : public QObject {
  Q_OBJECT

 public:
  BridgeRestarter(BridgeProcess& bridge, HealthChecker& checker, QObject* parent = nullptr);
  BridgeRestarter(const BridgeRestarter&) = delete;
  BridgeRestarter& operator=(const BridgeRestarter&) = delete;

  /// Called after config.json has been saved with a change the daemon must
  /// read; what becomes of the running daemon.
  DaemonFollowUp configurationSaved();

 private:
  void scheduleRestart();

  BridgeProcess& bridge_;
  HealthChecker& checker_;
  bool scheduled_ = false;  // a restart waits for the event loop
};

}  // namespace quillor::app
