// The main window: one UiView titled "QUILLOR Redo", 640 x 380, showing
// ContentView.qml over a MainContent (the tabs' view-models). It is made on
// first show and never closed: closing it hides it, so its views and their
// state survive until the next show.
//
// It also hosts the pairing sheet: when the dashboard asks for it, a
// PairingWindow over a fresh PairingViewModel opens as a modal dialog
// centred over this window; a pairing reaches the dashboard (onPaired), and
// when the sheet goes, the dashboard's showPairingSheet turns off and the
// sheet and its view-model are deleted. A sheet still open goes with the
// window.
//
// Main thread only; the objects given must outlive the window.
#pragma once

#include <QPointer>

#include "app/ui/main_content.h"
#include "app/ui/pairing_window.h"
#include "app/ui/ui_view.h"

namespace quillor::app {

class MainWindow : public UiView {
  Q_OBJECT

 public:
  MainWindow(HealthChecker& checker, PairingManager& pairing, AppState& appState);
  ~MainWindow() override;

  MainContent& content() { return content_; }
  /// The open pairing sheet, if any.
  PairingWindow* pairingSheet() const { return pairingSheet_.data(); }

  /// Brings the window, and the pairing sheet over it, to the front and
  /// gives it the focus.
  void present();

 protected:
  bool event(QEvent* event) override;

 private:
  void openPairingSheet();

  MainContent content_;
  QPointer<PairingWindow> pairingSheet_;
};

}  // namespace quillor::app
