// A window of its own for the pairing sheet (PairingView.qml over a
// PairingViewModel), 500 × 600, titled "Pair New Phone". Showing it makes
// the view-model appear; hiding or closing it makes it disappear; the
// view-model's dismiss request hides it.
//
// QML warnings go to the app's log with the prefix "[qml]" and are kept for
// the tests in warnings().
#pragma once

#include <QQuickView>
#include <QStringList>

namespace quillor::app {

class PairingViewModel;

class PairingWindow : public QQuickView {
  Q_OBJECT

 public:
  /// `model` must outlive the window.
  explicit PairingWindow(PairingViewModel& model);

  const QStringList& warnings() const { return warnings_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  PairingViewModel& model_;
  QStringList warnings_;
  bool shown_ = false;
};

}  // namespace quillor::app
