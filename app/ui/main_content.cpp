/*
 * Keeps the process-wide ContentOptions and builds MainContent. MainContent wires the app's
 * checker, pairing manager and app state into the tab view-models, and makes the settings
 * view-model lazily when the Settings tab shows.
 */
#include "app/ui/main_content.h"

#include <utility>

namespace quillor::app {

namespace {

// A function-local static is made on first use and shared by the setter and getter.
ContentOptions& options() {
  static ContentOptions value;
  return value;
}

}  // namespace

void setContentOptions(ContentOptions value) { options() = std::move(value); }

const ContentOptions& contentOptions() { return options(); }

MainContent::MainContent(HealthChecker& checker, PairingManager& pairing, AppState& appState,
                         QObject* parent)
    : QObject(parent), checker_(checker), pairing_(pairing), appState_(appState) {
  dashboard_.setHealthChecker(&checker);
  dashboard_.setPairingManager(&pairing);
  dashboard_.setAppState(&appState);
  todos_.setHealthChecker(&checker);
  tasks_.setHealthChecker(&checker);
  connect(&appState, &AppState::selectedTabChanged, this, [this] {
    emit selectedTabChanged();
    tabShown();
  });
  // This covers an app state that already starts on the Settings tab.
  tabShown();
}

void MainContent::tabShown() {
  if (appState_.selectedTab() != AppState::settings) return;
  if (settings_ == nullptr) {
    // The view-model is made once, as a child of this, with the tools in force at that moment. A
    // later setContentOptions does not reach it.
    settings_ = new SettingsViewModel(checker_.config(), contentOptions().setupTools(), this);
    emit settingsChanged();
  }
  settings_->appear();
}

}  // namespace quillor::app
