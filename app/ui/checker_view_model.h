// The base of the main window's view-models that follow the health checker:
// the checker (set by the window's owner), `connected`, and one `changed`
// signal whenever one of the checker's fields that the view shows changes.
// Main thread only.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <initializer_list>
#include <vector>

#include "app/core/health_checker.h"

namespace quillor::app {

class CheckerViewModel : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool connected READ connected NOTIFY changed)

 public:
  using CheckerSignal = void (HealthChecker::*)();

  HealthChecker* healthChecker() const { return checker_; }
  void setHealthChecker(HealthChecker* checker);
  /// The checker's state is connected.
  bool connected() const;

 signals:
  void changed();

 protected:
  /// `watched`: the checker's change signals that redraw the view.
  CheckerViewModel(std::initializer_list<CheckerSignal> watched, QObject* parent);

  QPointer<HealthChecker> checker_;

 private:
  std::vector<CheckerSignal> watched_;
};

}  // namespace quillor::app
