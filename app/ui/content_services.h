// The windows the main window's content opens from QML: the settings form
// of the Settings tab and the pairing sheet of "Pair New Phone". Published
// to QML as `ContentServices` by installMainContent.
//
// The tools the settings form runs and the pairing sheet's options come from
// ContentOptions; tests replace them with setContentOptions.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "app/core/optional_tools.h"
#include "app/ui/pairing_view_model.h"

class QWindow;

namespace quillor::app {

class DashboardModel;
class HealthChecker;
class PairingManager;
class PairingWindow;

struct ContentOptions {
  std::function<SetupTools()> setupTools = [] { return SetupTools::system(); };
  PairingViewOptions pairing{};
};

/// Replaces the options of the content made from now on.
void setContentOptions(ContentOptions options);

class ContentServices : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ContentServices() override;

  /// A settings view-model over a copy of the checker's configuration; QML
  /// owns it.
  Q_INVOKABLE QObject* makeSettingsViewModel(quillor::app::HealthChecker* checker);

  /// Shows the pairing sheet in a window of its own over a fresh
  /// view-model; a pairing calls the dashboard's onPaired. When the sheet
  /// goes away the dashboard's showPairingSheet turns false and the window
  /// and its view-model are deleted. `parent` (a window) keeps the sheet in
  /// front of it.
  Q_INVOKABLE void openPairingSheet(quillor::app::PairingManager* manager,
                                    quillor::app::DashboardModel* dashboard, QWindow* parent);

  /// The open pairing sheet, if any.
  PairingWindow* pairingWindow() const;

 private:
  QPointer<PairingWindow> pairingWindow_;
};

}  // namespace quillor::app
