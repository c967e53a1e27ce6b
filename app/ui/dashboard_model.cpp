/*
 * Turns what the health checker, the pairing manager and the app state publish into the strings,
 * colours and row maps the Dashboard tab binds to, and carries out the tab's actions. Every
 * property is computed when read, and the model only announces `changed`. That signal comes from
 * the checker signals given to the base, from the pairing manager and app state it follows through
 * `follow`, or after its own fields move. Each source may be null, and the getters then fall back
 * to empty text or the connecting state. A refused save leaves a failed change message. A later
 * successful save, a successful screenshot or a config check that finds no problem takes that
 * message away.
 */
#include "app/ui/dashboard_model.h"

#include <QTimer>

#include "app/core/app_log.h"
#include "app/core/config.h"
#include "app/core/display_text.h"
#include "app/ui/pairing_view_model.h"
#include "app/ui/palette.h"
#include "app/ui/status_item.h"

namespace quillor::app {
namespace {

// The words are matched as substrings of an already-lowercased model, so callers must lower the
// text first.
bool isAndroidModel(const QString& model) {
  for (const char* word : {"pixel", "samsung", "oneplus", "xiaomi"}) {
    if (model.contains(QLatin1String(word))) return true;
  }
  return false;
}

// Points `slot` at `next` and moves the connection of its `signal` to the
// model's redraw over; false when it already pointed there.
template <class T, class Signal>
bool follow(DashboardModel* model, QPointer<T>& slot, T* next, Signal signal) {
  // Comparing first keeps a repeated call with the same object, or null after null, from dropping
  // and remaking the connection, and tells the caller not to redraw.
  if (next == slot) return false;
  // This drops every connection from the old object to this model, not just the one made below, so
  // the configChecked handler that setAppState adds goes with it.
  if (slot != nullptr) QObject::disconnect(slot.data(), nullptr, model, nullptr);
  slot = next;
  if (slot != nullptr) QObject::connect(slot.data(), signal, model, &DashboardModel::changed);
  return true;
}

}  // namespace

QString platformLabel(const QString& deviceOS, const QString& deviceModel) {
  const QString os = deviceOS.toLower();
  const QString model = deviceModel.toLower();
  // Android is tested before iPhone, so an OS string naming Android wins over any model. The model
  // words only matter when the OS string is empty or unfamiliar; for example, OS "iOS" gives
  // "iPhone".
  if (os.contains(u"android") || isAndroidModel(model)) return QStringLiteral("Android");
  if (os.contains(u"ios") || model.contains(u"iphone")) return QStringLiteral("iPhone");
  // The fallback is the reported text in its original case, not the lowered copy.
  return deviceOS;
}

QString platformIcon(bool isActiveConnected, const QString& deviceOS, const QString& deviceModel) {
  // Device details are only known for the phone connected now, so every other row gets the
  // "iphone" symbol whatever its device.
  if (isActiveConnected &&
      (deviceOS.toLower().contains(u"android") || isAndroidModel(deviceModel.toLower()))) {
    return QStringLiteral("candybarphone");
  }
  return QStringLiteral("iphone");
}

QString pathLabel(HealthChecker::ConnectionPath path) {
  using P = HealthChecker::ConnectionPath;
  switch (path) {
    case P::wifi:
      return QStringLiteral("WiFi");
    case P::tailscale:
      return QStringLiteral("Tailscale");
    case P::websocket:
      return QStringLiteral("WebSocket");
    case P::localhost:
      return QStringLiteral("Localhost");
    case P::unknown:
      break;
  }
  // Both `unknown` and any value outside the enumerators reach this "Unknown".
  return QStringLiteral("Unknown");
}

QString stateHeadline(HealthChecker::ConnectionState state) {
  using S = HealthChecker::ConnectionState;
  switch (state) {
    case S::connected:
      return QStringLiteral("Connected to QUILLOR Studio");
    case S::connecting:
      return QStringLiteral("Connecting...");
    case S::disconnected:
      return QStringLiteral("Disconnected");
    case S::notPaired:
      return QStringLiteral("Not Paired");
    case S::authFailed:
      return QStringLiteral("Auth Failed");
  }
  // A state outside the enumerators gives an empty headline.
  return {};
}

QColor stateColor(HealthChecker::ConnectionState state) { return StatusItem::dotColor(state); }

DashboardModel::DashboardModel(QObject* parent)
    : CheckerViewModel(
          {&HealthChecker::stateChanged, &HealthChecker::infoChanged,
           &HealthChecker::wsConnectedChanged, &HealthChecker::bridgeRunningChanged,
           &HealthChecker::connectionPathChanged, &HealthChecker::jobChannelErrorChanged},
          parent) {}

void DashboardModel::setPairingManager(PairingManager* pairing) {
  // After a real switch the phone list's own signal also redraws, and one `changed` makes the
  // bindings reread phones and activePhoneName at once.
  if (follow(this, pairing_, pairing, &PairingManager::pairedPhonesChanged)) emit changed();
}

QString DashboardModel::headline() const {
  // With no checker the headline reads as connecting, not disconnected.
  return stateHeadline(checker_ != nullptr ? checker_->state()
                                           : HealthChecker::ConnectionState::connecting);
}

QColor DashboardModel::currentStateColor() const {
  // As the status item's dot: yellow while config.json cannot be used.
  if (appState_ != nullptr && appState_->configProblem()) return uiColor(UiColor::yellow);
  return stateColor(checker_ != nullptr ? checker_->state()
                                        : HealthChecker::ConnectionState::connecting);
}

QString DashboardModel::stateNote() const {
  if (appState_ == nullptr || !appState_->configProblem()) return {};
  return StatusItem::configProblemTitle(*appState_->configProblem());
}

QString DashboardModel::activePhoneName() const {
  if (pairing_ == nullptr) return {};
  for (const PairedPhone& p : pairing_->pairedPhones()) {
    // The first active phone wins; with none active the name stays empty.
    if (p.isActive) return readablePhoneName(p.displayName);
  }
  return {};
}

QString DashboardModel::currentPlatformLabel() const {
  if (checker_ == nullptr) return {};
  return readableName(platformLabel(checker_->info().deviceOS, checker_->info().deviceModel));
}

bool DashboardModel::wsConnected() const {
  if (checker_ == nullptr || !checker_->wsConnected()) return false;
  using S = HealthChecker::ConnectionState;
  const S state = checker_->state();
  // The checker's flag alone is not enough: while auth has failed or the phone is disconnected,
  // the row reads down even if the channel still reports up.
  return state != S::authFailed && state != S::disconnected;
}

QString DashboardModel::jobChannelNote() const {
  // Whitespace-only error text counts as none; otherwise the untrimmed text is shown through
  // readableName.
  if (checker_ == nullptr || checker_->jobChannelError().trimmed().isEmpty()) return {};
  return QStringLiteral("Job channel down: ") + readableName(checker_->jobChannelError());
}

QString DashboardModel::currentPathLabel() const {
  return checker_ != nullptr ? pathLabel(checker_->connectionPath())
                             : pathLabel(HealthChecker::ConnectionPath::unknown);
}

QVariantList DashboardModel::phones() const {
  QVariantList rows;
  if (pairing_ == nullptr) return rows;
  const bool isConnected = connected();
  // The checker's info describes only the phone it talks to now. It is therefore put only into the
  // active row, and only while connected; other rows keep model, system and tools empty.
  const ServerInfo info = checker_ != nullptr ? checker_->info() : ServerInfo{};
  for (const PairedPhone& p : pairing_->pairedPhones()) {
    const bool activeConnected = p.isActive && isConnected;
    QString model, system, tools;
    if (activeConnected) {
      model = readableName(info.deviceModel);
      system = readableName(info.deviceOS);
      // For example, a toolCount of 12 gives "· 12 tools"; a count of zero leaves the text empty.
      if (info.toolCount > 0) tools = QStringLiteral("· %1 tools").arg(info.toolCount);
    }
    rows << QVariantMap{
        {QStringLiteral("deviceId"), p.deviceId},
        {QStringLiteral("displayName"), readablePhoneName(p.displayName)},
        {QStringLiteral("isActive"), p.isActive},
        {QStringLiteral("icon"), platformIcon(activeConnected, info.deviceOS, info.deviceModel)},
        {QStringLiteral("deviceModel"), model},
        {QStringLiteral("deviceOS"), system},
        {QStringLiteral("addressesText"), readableAddresses(p.addresses)},
        {QStringLiteral("toolsText"), tools},
    };
  }
  return rows;
}

void DashboardModel::setSelectedPhoneId(const QString& id) {
  if (id == selectedPhoneId_) return;
  selectedPhoneId_ = id;
  emit changed();
}

void DashboardModel::setShowPairingSheet(bool show) {
  if (show == showPairingSheet_) return;
  showPairingSheet_ = show;
  emit changed();
  // The request fires only on the false-to-true edge. Setting true again while the sheet is
  // already marked open returns early above.
  if (show) emit pairingSheetRequested();
}

void DashboardModel::takeScreenshot() {
  if (checker_ == nullptr) return;
  // The in-progress flag and the cleared message are set and announced before the phone is asked,
  // so the view shows the wait at once.
  screenshotInProgress_ = true;
  screenshotMessage_.clear();
  // Each screenshot takes a new round. Say round 1 succeeds and arms its 2 s clear, and round 2
  // starts 1.5 s later. When round 1's timer fires, the round is 2, so round 2's message is left
  // alone.
  const int round = ++screenshotRound_;
  emit changed();
  checker_->takePhoneScreenshot([self = QPointer(this), round](bool ok, const QString& text) {
    // The model may have been deleted before the phone answers.
    if (self == nullptr) return;
    self->screenshotInProgress_ = false;
    self->screenshotMessage_ = ok ? QStringLiteral("Saved to Desktop") : readableExcerpt(text);
    // A successful action takes away an earlier refused-change message.
    if (ok) self->clearFailedChange();
    emit self->changed();
    // A failure message has no timer; it stays until the next screenshot.
    if (!ok) return;
    // With `self` as the timer's context, the timer is dropped if the model is deleted first.
    QTimer::singleShot(self->messageClearMs_, self, [self, round] {
      if (self == nullptr || self->screenshotRound_ != round) return;
      self->screenshotMessage_.clear();
      emit self->changed();
    });
  });
}

void DashboardModel::setAppState(AppState* state) {
  // Nothing is emitted or connected when the same app state is set again.
  if (!follow(this, appState_, state, &AppState::configProblemChanged)) return;
  if (appState_ != nullptr) {
    // A refused save: at the first look at the file that finds a save would
    // now go through (the file fixed or removed, it and its folder writable
    // again), what the message asked for has been done, whenever it was
    // done.
    connect(appState_, &AppState::configChecked, this, [this] {
      // Only a failed change message is cleared here; a note about a change that was made stays.
      if (!appState_->configProblem() && clearFailedChange()) emit changed();
    });
  }
  emit changed();
}

QString DashboardModel::configNotice() const {
  if (appState_ == nullptr || !appState_->configProblem()) return {};
  return readableExcerpt(appState_->configProblem()->text()) +
         QStringLiteral(". Changes will not be saved until it is fixed or removed.");
}

bool DashboardModel::clearFailedChange() {
  // The result lets callers emit `changed` only when something was actually cleared.
  if (!changeFailed_) return false;
  changeMessage_.clear();
  changeFailed_ = false;
  return true;
}

void DashboardModel::setChangeMessage(QString text, bool failed) {
  changeMessage_ = std::move(text);
  changeFailed_ = failed;
  emit changed();
}

void DashboardModel::pairingSaved(const SavedChange& change) {
  setChangeMessage(daemonNote(change, ChangeKind::pairing), false);
  if (pairing_ == nullptr) return;
  // The active phone after a save is taken as the one just paired, and the view is asked to scroll
  // to it.
  if (const std::optional<PairedPhone> active = pairing_->activePhone()) {
    emit phoneToReveal(active->deviceId);
  }
}

void DashboardModel::removeSelected() {
  if (pairing_ == nullptr || selectedPhoneId_.isEmpty()) return;
  const auto removed = pairing_->unpair(selectedPhoneId_);
  // A refused removal keeps the selection, so the same phone can be removed again once the file is
  // fixed.
  if (!removed) {
    setChangeMessage(QStringLiteral("Not removed: %1. Fix or remove the file, then try again.")
                         .arg(readableExcerpt(removed.error().text())),
                     true);
    return;
  }
  // The selection is cleared before setChangeMessage emits, so a single redraw shows both changes.
  selectedPhoneId_.clear();
  setChangeMessage(daemonNote(*removed, ChangeKind::removal), false);
}

void DashboardModel::onPaired(const QString& address, int port) {
  if (checker_ == nullptr) return;
  const QString url = QStringLiteral("http://%1:%2").arg(address).arg(port);
  if (url != checker_->config().quillorURL) {
    // The checker's copy in memory changes even if the save below fails, so the next check already
    // uses the new address.
    checker_->config().quillorURL = url;
    // A fresh Config object is loaded and only its URL is changed before saving, not the checker's
    // copy.
    Config config = Config::load();
    config.quillorURL = url;
    if (const auto saved = config.save(); !saved) {
      setChangeMessage(QStringLiteral("The phone's address was not saved: %1.")
                           .arg(readableExcerpt(saved.error().text())),
                       true);
    } else {
      appLog(QStringLiteral("[link] Updated quillor_url to %1 after pairing").arg(url));
      if (clearFailedChange()) emit changed();
    }
  }
  // A check runs in every case: for an unchanged URL, after a refused save, and after a successful
  // one.
  checker_->check();
}

}  // namespace quillor::app
