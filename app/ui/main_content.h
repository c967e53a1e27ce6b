// The main window's content behind ContentView.qml: the view-models of its
// four tabs, made here over the app's health checker, pairing manager and
// app state, and handed to the views as required properties.
//
// The tab shown is the app state's selectedTab, both ways. The settings
// form's view-model is made the first time the Settings tab shows, over a
// copy of the checker's configuration, and appears again each time the tab
// comes up. The tools the settings form runs and the pairing sheet's
// options come from ContentOptions; tests replace them with
// setContentOptions.
//
// Main thread only; the three objects given must outlive it.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <functional>

#include "app/core/app_state.h"
#include "app/core/health_checker.h"
#include "app/core/optional_tools.h"
#include "app/core/pairing_manager.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/pairing_view_model.h"
#include "app/ui/settings/settings_view_model.h"
#include "app/ui/task_list_model.h"
#include "app/ui/todo_list_model.h"

namespace quillor::app {

struct ContentOptions {
  std::function<SetupTools()> setupTools = [] { return SetupTools::system(); };
  PairingViewOptions pairing{};
};

/// Replaces the options of the content made from now on.
void setContentOptions(ContentOptions options);
/// The options in force.
const ContentOptions& contentOptions();

class MainContent : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the main window")
  Q_PROPERTY(quillor::app::DashboardModel* dashboard READ dashboard CONSTANT)
  Q_PROPERTY(quillor::app::TodoListModel* todos READ todos CONSTANT)
  Q_PROPERTY(quillor::app::TaskListModel* tasks READ tasks CONSTANT)
  Q_PROPERTY(quillor::app::SettingsViewModel* settings READ settings NOTIFY settingsChanged)
  Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)

 public:
  MainContent(HealthChecker& checker, PairingManager& pairing, AppState& appState,
              QObject* parent = nullptr);

  HealthChecker& healthChecker() const { return checker_; }
  PairingManager& pairingManager() const { return pairing_; }
  DashboardModel* dashboard() { return &dashboard_; }
  TodoListModel* todos() { return &todos_; }
  TaskListModel* tasks() { return &tasks_; }
  /// None until the Settings tab has shown.
  SettingsViewModel* settings() const { return settings_; }
  int selectedTab() const { return appState_.selectedTab(); }
  void setSelectedTab(int tab) { appState_.setSelectedTab(tab); }

 signals:
  void settingsChanged();
  void selectedTabChanged();

 private:
  void tabShown();

  HealthChecker& checker_;
  PairingManager& pairing_;
  AppState& appState_;
  DashboardModel dashboard_;
  TodoListModel todos_;
  TaskListModel tasks_;
  SettingsViewModel* settings_ = nullptr;  // a child, once made
};

}  // namespace quillor::app
