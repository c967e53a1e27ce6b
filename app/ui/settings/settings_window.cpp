#include "app/ui/settings/settings_window.h"

#include <QUrl>

namespace quillor::app {

SettingsWindow::SettingsWindow(SettingsViewModel* viewModel) : viewModel_(viewModel) {
  setTitle(QStringLiteral("Settings"));
  setResizeMode(QQuickView::SizeRootObjectToView);
  setInitialProperties({{"viewModel", QVariant::fromValue<QObject*>(viewModel)}});
  setSource(QUrl(QString::fromLatin1(kSettingsViewUrl)));
  resize(560, 720);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QQuickView::showEvent(event);
  viewModel_->appear();
}

}  // namespace quillor::app
