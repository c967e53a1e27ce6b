/*
 * Forwards each watched checker signal as `changed` and reads `connected` from the checker's
 * state; with no checker, `connected` is false.
 */
#include "app/ui/checker_view_model.h"

namespace quillor::app {

CheckerViewModel::CheckerViewModel(std::initializer_list<CheckerSignal> watched, QObject* parent)
    : QObject(parent), watched_(watched) {}

void CheckerViewModel::setHealthChecker(HealthChecker* checker) {
  if (checker == checker_) return;
  if (checker_ != nullptr) disconnect(checker_, nullptr, this, nullptr);
  checker_ = checker;
  if (checker_ != nullptr) {
    for (CheckerSignal signal : watched_) {
      connect(checker_, signal, this, &CheckerViewModel::changed);
    }
  }
  // Emitted even when the new checker is null, so the view rereads `connected`.
  emit changed();
}

bool CheckerViewModel::connected() const {
  return checker_ != nullptr && checker_->state() == HealthChecker::ConnectionState::connected;
}

}  // namespace quillor::app
