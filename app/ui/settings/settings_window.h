// A window of its own for SettingsView: what the tests show and photograph,
// and a way to open the settings before the main window hosts them as a tab.
#pragma once

#include <QQuickView>
#include <memory>

#include "app/ui/settings/settings_view_model.h"

namespace quillor::app {

/// The QML of the settings form, for a host that embeds it.
inline constexpr const char* kSettingsViewUrl = "qrc:/quillor/settings/SettingsView.qml";

/// Shows `viewModel` (which must outlive the window) in a QQuickView and
/// calls its appear() each time the window is shown.
class SettingsWindow : public QQuickView {
  Q_OBJECT
 public:
  explicit SettingsWindow(SettingsViewModel* viewModel);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  SettingsViewModel* viewModel_;
};

}  // namespace quillor::app
