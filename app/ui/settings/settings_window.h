// A window of its own for the settings form (SettingsView.qml): what the
// settings tests show and photograph. The main window hosts the same view
// as its Settings tab.
#pragma once

#include "app/ui/settings/settings_view_model.h"
#include "app/ui/ui_view.h"

namespace quillor::app {

/// Shows `viewModel` (which must outlive the window) and calls its appear()
/// each time the window is shown.
class SettingsWindow : public UiView {
  Q_OBJECT
 public:
  explicit SettingsWindow(SettingsViewModel* viewModel);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  SettingsViewModel* viewModel_;
};

}  // namespace quillor::app
