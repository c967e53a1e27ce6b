// The main window's selected tab, which its tab view binds: 0 Dashboard,
// 1 Todos, 2 Tasks, 3 Settings. Lives on the main thread.
#pragma once

#include <QObject>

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

 signals:
  void selectedTabChanged();

 private:
  int selectedTab_ = dashboard;
};

}  // namespace quillor::app
