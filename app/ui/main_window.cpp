/*
 * The app's main window. It loads ContentView.qml over a MainContent and hides instead of closing.
 * It owns at most one pairing sheet, opened when the dashboard asks for one.
 */
#include "app/ui/main_window.h"

#include <QEvent>

#include "app/ui/pairing_window.h"

namespace quillor::app {

MainWindow::MainWindow(HealthChecker& checker, PairingManager& pairing, AppState& appState)
    : content_(checker, pairing, appState) {
  setTitle(QStringLiteral("QUILLOR Redo"));
  resize(640, 380);
  // Below this the Dashboard's buttons no longer fit in their box.
  setMinimumSize(QSize(480, 320));
  load(QStringLiteral("ContentView.qml"),
       {{QStringLiteral("content"), QVariant::fromValue(&content_)}});
  connect(content_.dashboard(), &DashboardModel::pairingSheetRequested, this,
          &MainWindow::openPairingSheet);
}

MainWindow::~MainWindow() {
  if (pairingSheet_ != nullptr) {
    // This cuts the sheet's connections to this window first, so hiding it while it is deleted
    // does not run the visibility handler against a window being destroyed.
    pairingSheet_->disconnect(this);
    delete pairingSheet_.data();
  }
  // The views go before the view-models they show.
  setSource(QUrl());
}

void MainWindow::present() {
  show();
  raise();
  requestActivate();
  if (pairingSheet_ != nullptr) {
    pairingSheet_->raise();
    pairingSheet_->requestActivate();
  }
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    // The close is refused and the window only hides, so the same window and content can come back
    // through present.
    event->ignore();
    hide();
    return true;
  }
  return UiView::event(event);
}

void MainWindow::openPairingSheet() {
  // A second request only brings the open sheet forward.
  if (pairingSheet_ != nullptr) {
    pairingSheet_->raise();
    pairingSheet_->requestActivate();
    return;
  }
  QPointer<DashboardModel> dashboard(content_.dashboard());
  auto* model = new PairingViewModel(
      content_.pairingManager(),
      [dashboard](const QString& address, qint64 port, const SavedChange& change) {
        // The dashboard is held as a QPointer because the sheet's callback may run after the
        // dashboard is gone. The save note is set before onPaired, which may replace it with a
        // failure.
        if (dashboard == nullptr) return;
        dashboard->pairingSaved(change);
        dashboard->onPaired(address, int(port));
      },
      contentOptions().pairing);
  auto* sheet = new PairingWindow(*model, this);
  // With the sheet as its parent, the view-model is deleted together with the sheet.
  model->setParent(sheet);
  pairingSheet_ = sheet;
  connect(sheet, &QWindow::visibleChanged, this, [this, sheet, dashboard](bool visible) {
    if (visible) return;
    // This compares with `sheet` so a newer sheet's pointer is not cleared. deleteLater is used
    // because this runs inside the sheet's own signal.
    if (pairingSheet_ == sheet) pairingSheet_ = nullptr;
    sheet->deleteLater();
    if (dashboard != nullptr) dashboard->setShowPairingSheet(false);
  });
  sheet->show();
  sheet->requestActivate();
}

}  // namespace quillor::app
