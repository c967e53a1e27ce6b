// The app's frame: it owns the core objects for the app's life and runs the
// start-up sequence, the main window's showing and the quit path.
//
// Start-up, in order: the single-instance check (a later copy asks the first
// to come forward and ends), the configuration, the device identity, the
// pairing manager, the Bonjour browser, the daemon child, the status item,
// the health monitor, the folder pre-warming. Quit stops the daemon child.
// A saved pairing or removal restarts the daemon child (BridgeRestarter).
// A config.json that cannot be used does not stop the app: it runs on the
// defaults, saves nothing over the file, and the status menu and the
// dashboard say which file it is until it is fixed or removed (checked again
// with every health cycle).
//
// Lives on the main thread; needs a QApplication.
#pragma once

#include <QObject>
#include <memory>

#include "app/core/app_state.h"
#include "app/core/bonjour_browser.h"
#include "app/core/bridge_process.h"
#include "app/core/bridge_restarter.h"
#include "app/core/config.h"
#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"
#include "app/core/single_instance.h"
#include "app/ui/main_window.h"
#include "app/ui/status_item.h"

namespace quillor::app {

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  /// `bridgeOptions`: how the daemon child is started and stopped (tests
  /// name the daemon's program and shorten the waits).
  explicit AppDelegate(BridgeProcessOptions bridgeOptions = {});
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  /// The start-up sequence. False when another copy runs: this one ends.
  bool applicationDidFinishLaunching();
  /// Selects `tab` and shows the main window (made on first use).
  void showWindow(int tab);
  /// The quit path: stops the daemon this copy started.
  void applicationWillTerminate();
  /// Lists Downloads and Documents once.
  static void warmFilePermissions();

  AppState& appState() { return appState_; }
  StatusItem* statusBar() { return statusBar_.get(); }
  HealthChecker* healthChecker() { return healthChecker_.get(); }
  MainWindow* window() { return window_.get(); }
  BridgeProcess& bridgeProcess() { return bridgeProcess_; }
  PairingManager* pairingManager() { return pairingManager_.get(); }

 private:
  SingleInstance singleInstance_;
  std::unique_ptr<StatusItem> statusBar_;
  std::unique_ptr<HealthChecker> healthChecker_;
  std::unique_ptr<PairingManager> pairingManager_;
  std::unique_ptr<BonjourBrowser> bonjourBrowser_;
  AppState appState_;
  std::unique_ptr<MainWindow> window_;
  BridgeProcess bridgeProcess_;
  std::unique_ptr<BridgeRestarter> restarter_;
  bool running_ = false;  // this copy passed the single-instance check
};

}  // namespace quillor::app
