/*
 * Passes the view model to SettingsView.qml as viewModel and calls its appear() after UiView has
 * handled each show event.
 */
#include "app/ui/settings/settings_window.h"

namespace quillor::app {

SettingsWindow::SettingsWindow(SettingsViewModel* viewModel) : viewModel_(viewModel) {
  setTitle(QStringLiteral("Settings"));
  resize(560, 720);
  load(QStringLiteral("SettingsView.qml"),
       {{QStringLiteral("viewModel"), QVariant::fromValue(viewModel)}});
}

void SettingsWindow::showEvent(QShowEvent* event) {
  UiView::showEvent(event);
  viewModel_->appear();
}

}  // namespace quillor::app
