/*
 * Makes the objects the main window's QML asks for: settings view-models handed to the JavaScript
 * engine, and one modal pairing window. The pairing window reports a saved pairing to the
 * dashboard; hiding it deletes it and clears the dashboard's sheet flag.
 */
#include "app/ui/content_services.h"

#include <QQmlEngine>
#include <QWindow>
#include <utility>

#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/pairing_window.h"
#include "app/ui/settings/settings_view_model.h"

namespace quillor::app {

namespace {

ContentOptions& contentOptions() {
  // One static shared by every ContentServices; setContentOptions replaces it, and only models
  // made afterwards see the new options.
  static ContentOptions options;
  return options;
}

}  // namespace

void setContentOptions(ContentOptions options) { contentOptions() = std::move(options); }

ContentServices::~ContentServices() {
  // Disconnects first, so the window's visibleChanged handler, which touches this object, cannot
  // run during the delete.
  if (pairingWindow_ == nullptr) return;
  pairingWindow_->disconnect(this);
  delete pairingWindow_.data();
}

PairingWindow* ContentServices::pairingWindow() const { return pairingWindow_.data(); }

QObject* ContentServices::makeSettingsViewModel(HealthChecker* checker) {
  if (checker == nullptr) return nullptr;
  auto* model = new SettingsViewModel(checker->config(), contentOptions().setupTools());
  QQmlEngine::setObjectOwnership(model, QQmlEngine::JavaScriptOwnership);
  return model;
}

void ContentServices::openPairingSheet(PairingManager* manager, DashboardModel* dashboard,
                                       QWindow* parent) {
  if (dashboard == nullptr) return;
  if (manager == nullptr) {
    // Nothing to pair with yet: the button must work again later.
    dashboard->setShowPairingSheet(false);
    return;
  }
  // Only one pairing window at a time: a second request brings the open one forward.
  if (pairingWindow_ != nullptr) {
    pairingWindow_->requestActivate();
    return;
  }
  QPointer<DashboardModel> target(dashboard);
  auto* model = new PairingViewModel(
      *manager,
      [target](const QString& address, qint64 port, const SavedChange& change) {
        if (target == nullptr) return;
        target->pairingSaved(change);
        target->onPaired(address, int(port));
      },
      contentOptions().pairing);
  auto* window = new PairingWindow(*model);
  // The window owns the model, which is deleted with it.
  model->setParent(window);
  window->setTransientParent(parent);
  window->setModality(Qt::WindowModal);
  pairingWindow_ = window;
  connect(window, &QWindow::visibleChanged, this, [this, window, target](bool visible) {
    if (visible) return;
    if (pairingWindow_ == window) pairingWindow_ = nullptr;
    window->deleteLater();
    if (target != nullptr) target->setShowPairingSheet(false);
  });
  window->show();
}

}  // namespace quillor::app
