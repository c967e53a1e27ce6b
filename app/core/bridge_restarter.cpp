/*
 * Turns a saved configuration change into an outcome at once, and when the app's own child runs,
 * or none runs but its program exists, starts the restart one event-loop turn later. Further saves
 * in the same turn are joined while scheduled_ is set, and later ones while the bridge is
 * restarting.
 */
#include "app/core/bridge_restarter.h"

#include <QPointer>
#include <QTimer>

#include "app/core/app_log.h"

namespace quillor::app {

BridgeRestarter::BridgeRestarter(BridgeProcess& bridge, HealthChecker& checker, QObject* parent)
    : QObject(parent), bridge_(bridge), checker_(checker) {}

DaemonFollowUp BridgeRestarter::configurationSaved() {
  // A restart that has not started its daemon yet reads the file then.
  if (scheduled_ || bridge_.isRestarting()) return DaemonFollowUp::restarting;
  if (bridge_.isRunning()) {
    scheduleRestart();
    return DaemonFollowUp::restarting;
  }
  // The verified lock holder's pid is checked first. Otherwise a daemon the checker finds
  // answering counts as well, and neither is signalled.
  if (const qint64 other = bridge_.otherDaemonPid(); other > 0 || checker_.bridgeRunning()) {
    appLog(other > 0 ? QStringLiteral("[link] Bridge (pid=%1) was not started by this app: the "
                                      "new configuration takes effect when it restarts")
                           .arg(other)
                     : QStringLiteral("[link] A bridge this app did not start answers on port "
                                      "%1: the new configuration takes effect when it restarts")
                           .arg(checker_.config().bridgeAPIPort));
    return DaemonFollowUp::runsElsewhere;
  }
  // With no program, nothing is scheduled and the checker's state is left unchanged.
  if (!bridge_.programExists()) return DaemonFollowUp::notRunning;
  scheduleRestart();
  return DaemonFollowUp::restarting;
}

void BridgeRestarter::scheduleRestart() {
  scheduled_ = true;
  // From now on the checker publishes nothing the old daemon says.
  checker_.daemonRestarting();
  QTimer::singleShot(0, this, [this] {
    // Cleared before restart() so that later saves are joined through bridge_.isRestarting()
    // instead.
    scheduled_ = false;
    // QPointer skips the checker update if this object is destroyed before the restart's start.
    // The launch result is not used.
    bridge_.restart(checker_.config(), [self = QPointer(this)](bool) {
      if (self) self->checker_.daemonRestarted();
    });
  });
}

}  // namespace quillor::app
