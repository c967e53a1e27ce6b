// The state and the actions of the "Pair New Phone" sheet, which the QML
// view PairingView.qml draws: the method tabs, the address, port and PIN
// fields, PIN pairing and one-shot QR pairing, the QR code with its 5-minute
// countdown on the wall clock, the wait for the phone to scan the code, and
// the search for the phone (Bonjour, UDP, then the probe of stored
// addresses).
//
// Lives on the main thread; every field is touched there only. The pairing
// manager is shared and must outlive the view-model; the Bonjour browser is
// the sheet's own. appear() is called when the sheet shows, disappear() when
// it goes away: that stops the countdown, the scan wait, the search and the
// browser, and makes every answer still under way change nothing, so a late
// pairing answer or discovery result never reaches a closed sheet. Tasks
// hold the view-model by QPointer and so never touch a destroyed one.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/bonjour_browser.h"
#include "app/core/display_text.h"
#include "app/core/pairing_manager.h"
#include "app/core/phone_discovery.h"

namespace quillor::app {

/// The two pairing methods, in the order of the method picker.
enum class PairingTab { qr, pin };
/// "QR Code" or "PIN".
QString pairingTabTitle(PairingTab tab);

/// The port as typed: an optional sign and ASCII digits, in the signed 64-bit
/// range, at least 1; none otherwise.
std::optional<qint64> parsePortText(const QString& text);
/// The numbers of `text` (any script) in order, at most 6 of them.
QString filterPin(const QString& text);
/// "5:00", "1:15", "0:05".
QString qrTimeString(int secondsRemaining);

/// What was saved: a new pairing or a removal.
enum class ChangeKind { pairing, removal };
/// Where a saved change takes effect, when the user needs telling: a daemon
/// the app did not start, or none running. Empty when the app's own daemon
/// restarts with it.
QString daemonNote(const SavedChange& change, ChangeKind kind);

struct PairingViewOptions {
  /// Wall clock in milliseconds since the epoch.
  std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  int countdownTickMs = 1000;
  int scanPollPauseMs = 3000;
  int dismissDelayMs = 1500;
  int bonjourWaitMs = 500;
  PhoneDiscoveryOptions discovery{};
  /// Whether the sheet's Bonjour browser browses; without it the browser's
  /// list is still read (tests fill it with BonjourBrowser::upsert).
  bool browseBonjour = true;
};

class PairingViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the pairing sheet's host")
  Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
  Q_PROPERTY(int selectedTab READ selectedTabIndex WRITE setSelectedTabIndex NOTIFY changed)
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY changed)
  Q_PROPERTY(QString shownAddress READ shownAddress NOTIFY changed)
  Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY changed)
  Q_PROPERTY(QString pin READ pin WRITE setPin NOTIFY changed)
  Q_PROPERTY(bool isPairing READ isPairing NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(bool pairingSuccess READ pairingSuccess NOTIFY changed)
  Q_PROPERTY(QString pairedName READ shownPairedName NOTIFY changed)
  Q_PROPERTY(QString pairedNote READ pairedNote NOTIFY changed)
  Q_PROPERTY(QString qrPayload READ qrPayloadText NOTIFY changed)
  Q_PROPERTY(int qrSecondsRemaining READ qrSecondsRemaining NOTIFY changed)
  Q_PROPERTY(QString qrTimeString READ qrTimeText NOTIFY changed)
  Q_PROPERTY(bool isDiscovering READ isDiscovering NOTIFY changed)
  Q_PROPERTY(QString discoveredName READ shownDiscoveredName NOTIFY changed)
  Q_PROPERTY(bool hasDiscoveredName READ hasDiscoveredName NOTIFY changed)
  Q_PROPERTY(bool discoveredViaBonjour READ discoveredViaBonjour NOTIFY changed)
  Q_PROPERTY(bool isWaitingForPhoneScan READ isWaitingForPhoneScan NOTIFY changed)
  Q_PROPERTY(bool canPairQR READ canPairQR NOTIFY changed)
  Q_PROPERTY(bool canPairPin READ canPairPin NOTIFY changed)

 public:
  using OnPaired =
      std::function<void(const QString& address, qint64 port, const SavedChange& change)>;

  static constexpr int kQRLifetimeSeconds = 300;
  static constexpr int kMaxScanRequests = 100;
  static constexpr int kMaxRepeatsAfterOtherFailure = 5;

  /// `manager` must outlive this object.
  PairingViewModel(PairingManager& manager, OnPaired onPaired, PairingViewOptions options = {},
                   QObject* parent = nullptr);
  ~PairingViewModel() override;
  PairingViewModel(const PairingViewModel&) = delete;
  PairingViewModel& operator=(const PairingViewModel&) = delete;

  QStringList tabTitles() const;
  PairingTab selectedTab() const { return selectedTab_; }
  int selectedTabIndex() const { return int(selectedTab_); }
  void setSelectedTabIndex(int index);
  const QString& address() const { return address_; }
  void setAddress(const QString& a);
  const QString& portText() const { return portText_; }
  void setPortText(const QString& p);
  const QString& pin() const { return pin_; }
  /// Runs the PIN filter.
  void setPin(const QString& p);
  bool isPairing() const { return isPairing_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  QString errorText() const { return errorMessage_.value_or(QString()); }
  bool hasError() const { return errorMessage_.has_value(); }
  bool pairingSuccess() const { return pairingSuccess_; }
  const QString& pairedName() const { return pairedName_; }
  /// The phone's names as the sheet shows them: on one line, cut to a length
  /// that reads and isolated (the phone chose them); a blank one as a phone
  /// without a name.
  QString shownPairedName() const { return readablePhoneName(pairedName_); }
  QString shownDiscoveredName() const { return readablePhoneName(discoveredNameText()); }
  /// The address as "Found ... at ..." shows it (discovery may have filled
  /// it in from a phone's answer).
  QString shownAddress() const { return readableAddress(address_); }
  /// Under "Paired with ...": where the pairing takes effect, when that needs
  /// saying (daemonNote).
  const QString& pairedNote() const { return pairedNote_; }
  const std::optional<QString>& qrPayload() const { return qrPayload_; }
  QString qrPayloadText() const { return qrPayload_.value_or(QString()); }
  std::optional<qint64> qrGeneratedAtMs() const { return qrGeneratedAt_; }
  int qrSecondsRemaining() const { return qrSecondsRemaining_; }
  QString qrTimeText() const { return qrTimeString(qrSecondsRemaining_); }
  bool isDiscovering() const { return isDiscovering_; }
  const std::optional<QString>& discoveredName() const { return discoveredName_; }
  QString discoveredNameText() const { return discoveredName_.value_or(QString()); }
  bool hasDiscoveredName() const { return discoveredName_.has_value(); }
  bool discoveredViaBonjour() const { return discoveredViaBonjour_; }
  bool isWaitingForPhoneScan() const { return isWaitingForPhoneScan_; }
  bool isCountdownRunning() const { return qrTimer_.isActive(); }
  bool canPairQR() const;
  bool canPairPin() const;
  BonjourBrowser& bonjourBrowser() { return *browser_; }
  /// Requests of the current (or last) scan wait.
  int scanRequestCount() const;

  /// The sheet shows: a new QR code and countdown, then the search.
  Q_INVOKABLE void appear();
  /// The sheet goes away (see the header comment).
  Q_INVOKABLE void disappear();
  /// "Cancel" (Escape): ends the scan wait and asks to close.
  Q_INVOKABLE void cancel();
  /// Return: the primary button of the tab when it is enabled.
  Q_INVOKABLE void pressDefault();
  Q_INVOKABLE void startQRPairing();
  Q_INVOKABLE void startPinPairing();
  Q_INVOKABLE void regenerateQR();
  Q_INVOKABLE void startQRPolling();
  Q_INVOKABLE void stopQRPolling();
  /// Searches for the phone while the address field is empty.
  Q_INVOKABLE void startDiscovery();
  /// One countdown step (the timer's; tests call it with a moved clock).
  void countdownTick();

 signals:
  void changed();
  /// The sheet asks its host to close it.
  void dismissRequested();

 private:
  struct ScanWait;
  struct Search;

  void setError(std::optional<QString> message);
  void startPairing(bool viaQR);
  void pairingSucceeded(qint64 port, const SavedChange& change);
  void dismissLater();
  void browserListChanged();
  void found(const DiscoveryResult& result, bool viaBonjour);
  void takePhone(const DiscoveryResult& result, bool viaBonjour);
  /// The search ends; on the QR tab the wait for the scan starts.
  void phoneTaken();
  void scanRequest(const std::shared_ptr<ScanWait>& wait);
  void scanAnswered(const std::shared_ptr<ScanWait>& wait, PairingManager::Outcome outcome);
  void scanPause(const std::shared_ptr<ScanWait>& wait);
  void scanEnd(const std::shared_ptr<ScanWait>& wait);
  void searchBonjour(const std::shared_ptr<Search>& search, int look);
  void searchUdp(const std::shared_ptr<Search>& search, int attempt);
  void searchProbe(const std::shared_ptr<Search>& search);
  void searchEnd(const std::shared_ptr<Search>& search);

  PairingManager& manager_;
  OnPaired onPaired_;
  PairingViewOptions options_;
  std::unique_ptr<BonjourBrowser> browser_;
  QNetworkAccessManager nam_;
  // Bumped by disappear(): answers of an older session change nothing.
  quint64 session_ = 0;
  // Between disappear() and the next appear(): the browser's list is not
  // taken over.
  bool closed_ = false;

  PairingTab selectedTab_ = PairingTab::qr;
  QString address_;
  QString portText_ = QStringLiteral("8435");
  QString pin_;
  bool isPairing_ = false;
  std::optional<QString> errorMessage_;
  bool pairingSuccess_ = false;
  QString pairedName_;
  QString pairedNote_;
  std::optional<QString> qrPayload_;
  std::optional<qint64> qrGeneratedAt_;
  int qrSecondsRemaining_ = kQRLifetimeSeconds;
  QTimer qrTimer_;
  bool isDiscovering_ = false;
  std::optional<QString> discoveredName_;
  bool discoveredViaBonjour_ = false;
  bool isWaitingForPhoneScan_ = false;
  std::shared_ptr<ScanWait> qrPollTask_;
};

/// The QR code of a text, drawn on white with whole device pixels per module
/// and without smoothing, as large as fits the item. `available` is false
/// when the text gives no code.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QrCode)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool available READ available NOTIFY textChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);
  const QString& text() const { return text_; }
  void setText(const QString& t);
  bool available() const { return available_; }
  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString text_;
  bool available_ = false;
};

}  // namespace quillor::app
