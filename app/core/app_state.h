// State the app's views share: the main window's selected tab, which its
// tab view binds (0 Dashboard, 1 Todos, 2 Tasks, 3 Settings), and the
// problem of a config.json that cannot be used or written, which the
// dashboard and the status menu show while it lasts (the app's frame keeps
// it current).
// Lives on the main thread.
#pragma once

#include <QObject>
#include <optional>

#include "app/core/config.h"

namespace quillor::app {

class AppState : public QObject {
  Q_OBJECT
  Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)

 public:
  enum Tab { dashboard = 0, todos = 1, tasks = 2, settings = 3 };
  Q_ENUM(Tab)

  using QObject::QObject;

  int selectedTab() const { return selectedTab_; }
  void setSelectedTab(int tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    emit selectedTabChanged();
  }

  /// Why changes are not saved now; none while config.json can be written.
  const std::optional<ConfigFileProblem>& configProblem() const { return configProblem_; }
  /// What the latest look at config.json found (at start, then at every
  /// health check): configProblemChanged when it differs, configChecked
  /// always.
  void setConfigProblem(std::optional<ConfigFileProblem> problem) {
    if (problem != configProblem_) {
      configProblem_ = std::move(problem);
      emit configProblemChanged();
    }
    emit configChecked();
  }

 signals:
  void selectedTabChanged();
  void configProblemChanged();
  /// config.json was looked at; configProblem() says what was found.
  void configChecked();

 private:
  int selectedTab_ = dashboard;
  std::optional<ConfigFileProblem> configProblem_;
};

}  // namespace quillor::app
