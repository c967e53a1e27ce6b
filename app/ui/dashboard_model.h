// The Dashboard tab's view-model: the connection state (its dot yellow, as
// the status item's, while config.json cannot be used, and a note beside
// the headline that says so), the network
// details and the paired phones as the health checker and the pairing
// manager publish them, the notice of a config.json that cannot be used (from
// the app state), the tab's own state (selection, screenshot, pairing sheet,
// the outcome of the last pairing or removal) and its actions.
// DashboardView.qml only draws what it gives.
//
// Main thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "app/core/app_state.h"
#include "app/core/display_text.h"
#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"
#include "app/ui/checker_view_model.h"

namespace quillor::app {

/// "Android", "iPhone", else `deviceOS` as reported (maybe empty).
QString platformLabel(const QString& deviceOS, const QString& deviceModel);
/// "candybarphone" for the connected active phone of an Android device,
/// else "iphone".
QString platformIcon(bool isActiveConnected, const QString& deviceOS, const QString& deviceModel);
/// "WiFi", "Tailscale", "WebSocket", "Localhost", "Unknown".
QString pathLabel(HealthChecker::ConnectionPath path);
/// The status bar's headline and dot colour of a state (the status item's).
QString stateHeadline(HealthChecker::ConnectionState state);
QColor stateColor(HealthChecker::ConnectionState state);

// The base named in full: QML's type tools match it by that name.
class DashboardModel : public quillor::app::CheckerViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the main window")
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QColor stateColor READ currentStateColor NOTIFY changed)
  Q_PROPERTY(QString stateNote READ stateNote NOTIFY changed)
  Q_PROPERTY(QString activePhoneName READ activePhoneName NOTIFY changed)
  Q_PROPERTY(QString platformLabel READ currentPlatformLabel NOTIFY changed)
  Q_PROPERTY(QString pathLabel READ currentPathLabel NOTIFY changed)
  Q_PROPERTY(bool bridgeRunning READ bridgeRunning NOTIFY changed)
  Q_PROPERTY(bool wsConnected READ wsConnected NOTIFY changed)
  Q_PROPERTY(QString jobChannelNote READ jobChannelNote NOTIFY changed)
  Q_PROPERTY(QString targetURL READ targetURL NOTIFY changed)
  Q_PROPERTY(QVariantList phones READ phones NOTIFY changed)
  Q_PROPERTY(QString selectedPhoneId READ selectedPhoneId WRITE setSelectedPhoneId NOTIFY changed)
  Q_PROPERTY(bool screenshotInProgress READ screenshotInProgress NOTIFY changed)
  Q_PROPERTY(QString screenshotMessage READ screenshotMessage NOTIFY changed)
  Q_PROPERTY(bool screenshotSaved READ screenshotSaved NOTIFY changed)
  Q_PROPERTY(bool showPairingSheet READ showPairingSheet WRITE setShowPairingSheet NOTIFY changed)
  Q_PROPERTY(QString configNotice READ configNotice NOTIFY changed)
  Q_PROPERTY(QString changeMessage READ changeMessage NOTIFY changed)
  Q_PROPERTY(bool changeFailed READ changeFailed NOTIFY changed)

 public:
  explicit DashboardModel(QObject* parent = nullptr);

  PairingManager* pairingManager() const { return pairing_; }
  void setPairingManager(PairingManager* pairing);
  void setAppState(AppState* state);
  /// "<file> is not valid JSON (...). Changes will not be saved until ..."
  /// while config.json cannot be used; empty otherwise.
  QString configNotice() const;
  /// The outcome of the last removal (or pairing) when it needs saying: a
  /// refused save (changeFailed) or where the change takes effect.
  const QString& changeMessage() const { return changeMessage_; }
  bool changeFailed() const { return changeFailed_; }
  /// A pairing was saved: says where it takes effect when that needs saying,
  /// and asks the view to bring the phone just paired (the active one) into
  /// view in the list (phoneToReveal).
  void pairingSaved(const SavedChange& change);
  /// How long "Saved to Desktop" stays (2 s; tests shorten it).
  void setMessageClearDelay(int ms) { messageClearMs_ = ms; }

  QString headline() const;
  QColor currentStateColor() const;
  /// Beside the headline, why the dot is yellow whatever the state: "Broken
  /// config file" or "Config file cannot be written"; empty otherwise.
  QString stateNote() const;
  QString activePhoneName() const;
  QString currentPlatformLabel() const;
  QString currentPathLabel() const;
  bool bridgeRunning() const { return checker_ != nullptr && checker_->bridgeRunning(); }
  /// The WebSocket row: the daemon's job channel is up, and the phone at its
  /// end is neither gone nor refusing this Mac's pairing (the daemon may
  /// still hold a link opened under a pairing the phone now refuses, or one
  /// it has not given up yet when it finds the phone gone).
  bool wsConnected() const;
  /// Under the WebSocket row, why the daemon's job channel is down when the
  /// daemon says (bounded); empty otherwise.
  QString jobChannelNote() const;
  QString targetURL() const {
    return checker_ != nullptr ? readableAddress(checker_->info().targetURL) : QString();
  }
  QVariantList phones() const;
  const QString& selectedPhoneId() const { return selectedPhoneId_; }
  void setSelectedPhoneId(const QString& id);
  bool screenshotInProgress() const { return screenshotInProgress_; }
  const QString& screenshotMessage() const { return screenshotMessage_; }
  bool screenshotSaved() const { return screenshotMessage_.contains(QStringLiteral("Saved")); }
  bool showPairingSheet() const { return showPairingSheet_; }
  /// Turning it on asks the window's owner to show the pairing sheet
  /// (pairingSheetRequested); the sheet turns it off when it goes.
  void setShowPairingSheet(bool show);

  /// Saves the phone's screen to the Desktop and shows the outcome.
  Q_INVOKABLE void takeScreenshot();
  /// Unpairs the selected phone and clears the selection; a removal that
  /// cannot be saved changes nothing and says why.
  Q_INVOKABLE void removeSelected();
  /// After a pairing: points the configuration at the phone, then asks for
  /// a check at once.
  Q_INVOKABLE void onPaired(const QString& address, int port);

 signals:
  void pairingSheetRequested();
  /// The phone (its device id) that the list should scroll into view: one
  /// just paired.
  void phoneToReveal(const QString& deviceId);

 private:
  void setChangeMessage(QString text, bool failed);
  /// Takes away a message of a refused change (its cause gone, or a later
  /// action went through); a note of a change that was made stays. Whether
  /// there was one.
  bool clearFailedChange();

  QPointer<PairingManager> pairing_;
  QPointer<AppState> appState_;
  QString changeMessage_;
  bool changeFailed_ = false;
  QString selectedPhoneId_;
  bool screenshotInProgress_ = false;
  QString screenshotMessage_;
  bool showPairingSheet_ = false;
  int messageClearMs_ = 2000;
  int screenshotRound_ = 0;  // a newer screenshot outlives the older's clearing
};

}  // namespace quillor::app
