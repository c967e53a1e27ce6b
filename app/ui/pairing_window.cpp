#include "app/ui/pairing_window.h"

#include <QQmlEngine>

#include "app/core/app_log.h"
#include "app/ui/pairing_view_model.h"

namespace quillor::app {

PairingWindow::PairingWindow(PairingViewModel& model) : model_(model) {
  registerPairingQmlTypes();
  connect(engine(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) {
      warnings_ << w.toString();
      appLog(QStringLiteral("[qml] ") + w.toString());
    }
  });
  setTitle(QStringLiteral("Pair New Phone"));
  setResizeMode(QQuickView::SizeRootObjectToView);
  resize(500, 600);
  setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(&model_)}});
  setSource(QUrl(QStringLiteral("qrc:/quillor/ui/qml/PairingView.qml")));
  for (const QQmlError& e : errors()) warnings_ << e.toString();
  connect(&model_, &PairingViewModel::dismissRequested, this, &QWindow::hide);
}

void PairingWindow::showEvent(QShowEvent* event) {
  QQuickView::showEvent(event);
  if (shown_) return;
  shown_ = true;
  model_.appear();
}

void PairingWindow::hideEvent(QHideEvent* event) {
  QQuickView::hideEvent(event);
  if (!shown_) return;
  shown_ = false;
  model_.disappear();
}

}  // namespace quillor::app
