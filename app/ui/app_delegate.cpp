#include "app/ui/app_delegate.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <cstdio>

#include "app/core/app_log.h"
#include "app/core/device_identity.h"
#include "base/text_format.h"

namespace quillor::app {

AppDelegate::AppDelegate(BridgeProcessOptions bridgeOptions)
    : bridgeProcess_(std::move(bridgeOptions)) {}

// The window goes before the objects its views observe.
AppDelegate::~AppDelegate() { window_.reset(); }

bool AppDelegate::applicationDidFinishLaunching() {
  // One copy only.
  if (!singleInstance_.enforce()) {
    appLog(QStringLiteral("[link] Exiting — another instance is running"));
    return false;
  }
  running_ = true;
  connect(&singleInstance_, &SingleInstance::activationRequested, this, [this] {
    appLog(QStringLiteral("[link] Activated by another launch"));
    if (window_ != nullptr) window_->present();
  });

  // The configuration. A file that cannot be used is kept as it is (it may
  // hold a paired phone's secret); the app runs on the defaults and says so.
  const Config config = Config::load();
  if (const auto& problem = config.loadProblem()) {
    std::fprintf(stderr,
                 "quillor_redo: %s; changes will not be saved until it is fixed or removed\n",
                 logSafe(problem->text().toStdString()).c_str());
  }
  appState_.setConfigProblem(config.loadProblem());
  appLog(QStringLiteral("[link] Starting QUILLOR Redo — url=%1 interval=%2s backend=%3")
             .arg(config.quillorURL)
             .arg(config.healthCheckIntervalSeconds)
             .arg(config.agentBackend));

  // The device identity and the pairing manager.
  DeviceIdentity identity = DeviceIdentity::loadOrCreate();
  appLog(QStringLiteral("[link] Device ID: %1").arg(identity.deviceId));
  pairingManager_ = std::make_unique<PairingManager>(std::move(identity));
  pairingManager_->loadPairedPhones();

  // The Bonjour browser, for the app's life.
  bonjourBrowser_ = std::make_unique<BonjourBrowser>();
  bonjourBrowser_->start();

  // The health checker, from a copy of the configuration; started below. It
  // asks the pairing manager whether a phone is paired, so that a pairing or
  // a removal shows with the next check.
  HealthCheckerOptions checkerOptions;
  checkerOptions.hasPairedPhone = [pairing = QPointer(pairingManager_.get())] {
    return pairing != nullptr && !pairing->pairedPhones().empty();
  };
  healthChecker_ = std::make_unique<HealthChecker>(config, std::move(checkerOptions));

  // The daemon; a saved pairing or removal restarts it.
  bridgeProcess_.launch(config);
  restarter_ = std::make_unique<BridgeRestarter>(bridgeProcess_, *healthChecker_);
  pairingManager_->setSavedHook(
      [restarter = restarter_.get()] { return restarter->configurationSaved(); });

  // The status item.
  QPointer<AppDelegate> self(this);
  auto show = [self](int tab) {
    return [self, tab] {
      if (self) self->showWindow(tab);
    };
  };
  StatusItem::Callbacks callbacks;
  callbacks.onShowWindow = show(AppState::dashboard);
  callbacks.onShowSettings = show(AppState::settings);
  callbacks.onPairPhone = show(AppState::dashboard);
  callbacks.onQuit = [] { QCoreApplication::quit(); };
  statusBar_ = std::make_unique<StatusItem>(healthChecker_.get(), std::move(callbacks));
  statusBar_->setupIcon(HealthChecker::ConnectionState::connecting);
  statusBar_->setupMenu();
  statusBar_->setConfigProblem(appState_.configProblem());
  connect(&appState_, &AppState::configProblemChanged, this,
          [this] { statusBar_->setConfigProblem(appState_.configProblem()); });
  appLog(QStringLiteral("[link] System tray initialized"));

  // The dot and the menu follow every health check; so does the notice of
  // a config.json that cannot be used or written (fixed or broken
  // meanwhile).
  connect(healthChecker_.get(), &HealthChecker::cycleFinished, this,
          [this](HealthChecker::ConnectionState state, const ServerInfo& info) {
            statusBar_->setupIcon(state);
            statusBar_->updateMenuItems(state, info);
            const ConfigSaveResult savable = Config::checkSavable();
            appState_.setConfigProblem(savable ? std::nullopt : std::optional(savable.error()));
          });
  healthChecker_->start();

  // Folder access.
  warmFilePermissions();

  // Desktop notifications need no authorisation here.
  appLog(
      QStringLiteral("[link] Skipping notification auth — no bundle identifier (bare executable)"));
  return true;
}

void AppDelegate::showWindow(int tab) {
  appState_.setSelectedTab(tab);
  if (window_ == nullptr) {
    window_ = std::make_unique<MainWindow>(*healthChecker_, *pairingManager_, appState_);
    window_->setPosition(window_->screen()->availableGeometry().center() -
                         QPoint(window_->width() / 2, window_->height() / 2));
  }
  window_->present();
}

void AppDelegate::applicationWillTerminate() {
  // A copy that ended at start-up started nothing, and the daemon it would
  // find belongs to the copy that runs.
  if (!running_) return;
  bridgeProcess_.stopForQuit();
}

void AppDelegate::warmFilePermissions() {
  for (const char* name : {"Downloads", "Documents"}) {
    const QString path = QDir::home().filePath(QString::fromLatin1(name));
    const QDir dir(path);
    if (dir.exists() && dir.isReadable()) {
      (void)dir.entryList();
      appLog(QStringLiteral("[link] Pre-warmed access for %1").arg(path));
    } else {
      appLog(QStringLiteral("[link] Could not pre-warm %1: %2")
                 .arg(path, dir.exists() ? QStringLiteral("permission denied")
                                         : QStringLiteral("no such folder")));
    }
  }
}

}  // namespace quillor::app
