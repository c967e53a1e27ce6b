/*
 * Holds the state of the pairing sheet: the address, the port text, the PIN, and a QR payload
 * whose countdown makes a new code when it runs out. It runs pairing through the manager, either
 * from a button or as a repeated wait for the phone to scan. Every asynchronous callback carries
 * the `session_` value taken when it started, and `disappear` increments it, so answers that
 * arrive late are dropped. Showing the sheet makes a new code and starts a search: four looks at
 * the Bonjour list, then three UDP discovery attempts, then probes of known addresses. A phone
 * that is found fills the address and port, and may start the scan wait; `QrCodeItem` paints the
 * code using whole device pixels per module.
 */
#include "app/ui/pairing_view_model.h"

#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/core/config.h"
#include "app/core/qr_code.h"

namespace quillor::app {

QString pairingTabTitle(PairingTab tab) {
  // Any tab other than `qr` gets the PIN title.
  return tab == PairingTab::qr ? QStringLiteral("QR Code") : QStringLiteral("PIN");
}

// Accepts an optional sign followed only by ASCII digits and a value of at least 1, with no upper
// limit. For example, "8080" gives 8080, "+22" gives 22, and "70000" is returned as is. "-5", "0",
// "", "+", "80a" and values that overflow qint64 all give nullopt.
std::optional<qint64> parsePortText(const QString& text) {
  qsizetype i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (qsizetype j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok || v < 1) return std::nullopt;
  return v;
}

// Keeps the first six characters that `QChar::isNumber` accepts, which covers Unicode numbers and
// not only 0-9, and drops everything else. For example, "12-34 5678" becomes "123456". The loop
// works on code points, so a character outside the BMP counts once.
QString filterPin(const QString& text) {
  QString out;
  int kept = 0;
  for (const char32_t c : text.toUcs4()) {
    if (kept == 6) break;
    if (!QChar::isNumber(c)) continue;
    out += QString::fromUcs4(&c, 1);
    ++kept;
  }
  return out;
}

QString qrTimeString(int secondsRemaining) {
  // Shows minutes and zero-padded seconds: 125 gives "2:05".
  return QString::asprintf("%d:%02d", secondsRemaining / 60, secondsRemaining % 60);
}

// Returns an empty string when there is no follow-up or when the bridge is restarting. Otherwise
// it says when the change applies.
QString daemonNote(const SavedChange& change, ChangeKind kind) {
  if (!change.daemon) return {};
  const QString what = kind == ChangeKind::pairing ? QStringLiteral("The new pairing")
                                                   : QStringLiteral("The removal");
  switch (*change.daemon) {
    case DaemonFollowUp::restarting:
      return {};
    case DaemonFollowUp::runsElsewhere:
      return what + QStringLiteral(
                        " takes effect when the running bridge restarts: this app did not start "
                        "it and leaves it alone.");
    case DaemonFollowUp::notRunning:
      return what + QStringLiteral(" takes effect when the bridge starts: none is running.");
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

namespace {

// The manager takes an int port; larger numbers fail there as a bad address.
int managerPort(qint64 port) {
  // For example, 3000000000 becomes 2147483647, and 70000 passes unchanged.
  return int(std::min<qint64>(port, std::numeric_limits<int>::max()));
}

// A server error whose message contains "pre-authorization" or "qr", in any case, counts as the
// phone not having scanned yet. The scan wait then pauses and asks again instead of failing.
bool meansNotScannedYet(const PairingError& e) {
  if (e.kind != PairingError::Kind::serverError) return false;
  const QString m = e.message.toLower();
  return m.contains(QStringLiteral("pre-authorization")) || m.contains(QStringLiteral("qr"));
}

}  // namespace

/// One wait for the phone to scan the code.
struct PairingViewModel::ScanWait {
  quint64 session = 0;
  qint64 port = 0;
  // `requests` counts the requests sent; `repeats` counts the pauses that were followed by another
  // request.
  int requests = 0;
  int repeats = 0;
  // `cancelled` is set by stopping or closing. `ended` makes `scanEnd` act at most once per wait.
  bool cancelled = false;
  bool ended = false;
  QTimer* pause = nullptr;  // the running pause, owned by the view-model
};

/// One run of the search for the phone.
struct PairingViewModel::Search {
  // The session this search started in; a different `session_` means the sheet was closed, and
  // each step then stops.
  quint64 session = 0;
};

PairingViewModel::PairingViewModel(PairingManager& manager, OnPaired onPaired,
                                   PairingViewOptions options, QObject* parent)
    : QObject(parent),
      manager_(manager),
      onPaired_(std::move(onPaired)),
      options_(std::move(options)),
      browser_(std::make_unique<BonjourBrowser>()) {
  // The probes of known addresses use `nam_`, so this sends them straight to the phone and not
  // through a system proxy.
  nam_.setProxy(QNetworkProxy::NoProxy);
  // The tick interval may be shorter than a second; `countdownTick` emits only when the shown
  // second changes.
  qrTimer_.setInterval(options_.countdownTickMs);
  connect(&qrTimer_, &QTimer::timeout, this, &PairingViewModel::countdownTick);
  connect(browser_.get(), &BonjourBrowser::discoveredPhonesChanged, this,
          &PairingViewModel::browserListChanged);
}

PairingViewModel::~PairingViewModel() = default;

QStringList PairingViewModel::tabTitles() const {
  return {pairingTabTitle(PairingTab::qr), pairingTabTitle(PairingTab::pin)};
}

void PairingViewModel::setSelectedTabIndex(int index) {
  // Any index other than 1, including -1, selects the QR tab.
  const PairingTab tab = index == 1 ? PairingTab::pin : PairingTab::qr;
  if (tab == selectedTab_) return;
  selectedTab_ = tab;
  emit changed();
}

void PairingViewModel::setAddress(const QString& a) {
  if (a == address_) return;
  address_ = a;
  emit changed();
}

void PairingViewModel::setPortText(const QString& p) {
  if (p == portText_) return;
  portText_ = p;
  emit changed();
}

void PairingViewModel::setPin(const QString& p) {
  // Always announced: a field that showed the unfiltered text takes it back.
  pin_ = filterPin(p);
  emit changed();
}

bool PairingViewModel::canPairQR() const {
  return !isPairing_ && !address_.isEmpty() && qrPayload_.has_value();
}

bool PairingViewModel::canPairPin() const {
  // Counts code points, matching how `filterPin` kept them.
  return !isPairing_ && !address_.isEmpty() && pin_.toUcs4().size() == 6;
}

// Zero when no scan wait has been made.
int PairingViewModel::scanRequestCount() const { return qrPollTask_ ? qrPollTask_->requests : 0; }

// Does not emit `changed`; every caller emits it after its other updates.
void PairingViewModel::setError(std::optional<QString> message) {
  errorMessage_ = std::move(message);
}

// ---- showing and closing ----

void PairingViewModel::appear() {
  // Cleared so that `browserListChanged` accepts Bonjour updates again.
  closed_ = false;
  regenerateQR();
  startDiscovery();
}

void PairingViewModel::disappear() {
  qrTimer_.stop();
  // The scan wait is cancelled but kept as `qrPollTask_`. A request already sent comes back to the
  // session check in `scanAnswered` and is ignored.
  if (qrPollTask_) {
    qrPollTask_->cancelled = true;
    if (qrPollTask_->pause) {
      qrPollTask_->pause->stop();
      qrPollTask_->pause->deleteLater();
      qrPollTask_->pause = nullptr;
    }
  }
  if (options_.browseBonjour) browser_->stop();
  // Every answer still under way belongs to the old session and is dropped;
  // the flags of those tasks go back so that a sheet shown again is usable.
  ++session_;
  closed_ = true;
  isDiscovering_ = false;
  isPairing_ = false;
  isWaitingForPhoneScan_ = false;
  emit changed();
}

void PairingViewModel::cancel() {
  if (qrPollTask_) stopQRPolling();
  emit dismissRequested();
}

void PairingViewModel::pressDefault() {
  if (selectedTab_ == PairingTab::qr) {
    // Blocked while the scan wait runs, because that wait is itself sending QR pairing requests.
    if (!isWaitingForPhoneScan_ && canPairQR()) startQRPairing();
  } else if (canPairPin()) {
    startPinPairing();
  }
}

// ---- pairing by the buttons ----

void PairingViewModel::startQRPairing() { startPairing(/*viaQR=*/true); }
void PairingViewModel::startPinPairing() { startPairing(/*viaQR=*/false); }

void PairingViewModel::startPairing(bool viaQR) {
  const auto port = parsePortText(portText_);
  // A bad port is reported without setting `isPairing_`, so the buttons stay usable.
  if (!port) {
    setError(QStringLiteral("Invalid port number"));
    emit changed();
    return;
  }
  isPairing_ = true;
  setError(std::nullopt);
  pairingSuccess_ = false;
  pairedNote_.clear();
  emit changed();
  // The guard drops the answer if the view-model was destroyed, and the session check drops it if
  // the sheet was closed in the meantime.
  auto done = [guard = QPointer(this), session = session_,
               port = *port](PairingManager::Outcome outcome) {
    if (!guard || guard->session_ != session) return;
    if (outcome) {
      guard->pairingSucceeded(port, *outcome);
      guard->dismissLater();
      return;
    }
    guard->isPairing_ = false;
    guard->setError(outcome.error().errorDescription());
    emit guard->changed();
  };
  if (viaQR) {
    manager_.pairWithPhoneViaQR(address_, managerPort(*port), std::move(done));
  } else {
    manager_.pairWithPhone(address_, managerPort(*port), pin_, std::move(done));
  }
}

void PairingViewModel::pairingSucceeded(qint64 port, const SavedChange& change) {
  // Paired (a PIN pairing came first): a scan wait still running has
  // nothing left to wait for.
  if (isWaitingForPhoneScan_) stopQRPolling();
  // `pairedName_` falls back to the unnamed label when the manager reports no active phone.
  isPairing_ = false;
  pairingSuccess_ = true;
  const auto active = manager_.activePhone();
  pairedName_ = active ? active->displayName : unnamedPhoneName();
  pairedNote_ = daemonNote(change, ChangeKind::pairing);
  emit changed();
  // Runs after `changed`, with the address as it is now and the port parsed when the pairing
  // began.
  if (onPaired_) onPaired_(address_, port, change);
}

void PairingViewModel::dismissLater() {
  // The timer is bound to `this`, so it never fires after destruction. The session check skips the
  // dismissal if the sheet was closed during the delay.
  QTimer::singleShot(options_.dismissDelayMs, this, [this, session = session_] {
    if (session == session_) emit dismissRequested();
  });
}

// ---- the QR code and its countdown ----

void PairingViewModel::regenerateQR() {
  qrPayload_ = manager_.generateQRPayload();
  qrGeneratedAt_ = options_.nowMs();
  qrSecondsRemaining_ = kQRLifetimeSeconds;
  // This also clears a scan timeout message, since a new code starts fresh.
  setError(std::nullopt);
  qrTimer_.start(options_.countdownTickMs);
  emit changed();
}

void PairingViewModel::countdownTick() {
  if (!qrGeneratedAt_) return;
  // Whole seconds since the code was made, on the wall clock: a late tick
  // shows the right value. A clock set back never shows more than 5:00.
  const qint64 elapsed = (options_.nowMs() - *qrGeneratedAt_) / 1000;
  const int remaining =
      int(std::clamp<qint64>(kQRLifetimeSeconds - elapsed, 0, kQRLifetimeSeconds));
  if (remaining == 0) {
    regenerateQR();
    return;
  }
  if (remaining == qrSecondsRemaining_) return;
  qrSecondsRemaining_ = remaining;
  emit changed();
}

// ---- the wait for the scan ----

void PairingViewModel::startQRPolling() {
  const auto port = parsePortText(portText_);
  // A bad port or a wait already running makes this a silent no-op, which lets `phoneTaken` call
  // it freely.
  if (!port) return;
  if (isWaitingForPhoneScan_ || isPairing_ || pairingSuccess_) return;
  isWaitingForPhoneScan_ = true;
  setError(std::nullopt);
  auto wait = std::make_shared<ScanWait>();
  wait->session = session_;
  wait->port = *port;
  qrPollTask_ = wait;
  emit changed();
  // The first request is posted to the event loop, so it runs after the current `changed`
  // handlers.
  QTimer::singleShot(0, this, [this, wait] { scanRequest(wait); });
}

void PairingViewModel::stopQRPolling() {
  // A wait in its pause has no request running, so it ends here. A wait with a request in flight
  // ends when `scanAnswered` sees `cancelled`.
  if (auto wait = std::exchange(qrPollTask_, nullptr)) {
    wait->cancelled = true;
    if (wait->pause) {
      wait->pause->stop();
      wait->pause->deleteLater();
      wait->pause = nullptr;
      scanEnd(wait);
    }
  }
  isWaitingForPhoneScan_ = false;
  emit changed();
}

void PairingViewModel::scanRequest(const std::shared_ptr<ScanWait>& wait) {
  if (wait->session != session_) return;
  if (wait->cancelled) {
    scanEnd(wait);
    return;
  }
  ++wait->requests;
  // The address is read anew for every request; the port stays the one read
  // at the start.
  manager_.pairWithPhoneViaQR(address_, managerPort(wait->port),
                              [guard = QPointer(this), wait](PairingManager::Outcome outcome) {
                                if (guard) guard->scanAnswered(wait, std::move(outcome));
                              });
}

void PairingViewModel::scanAnswered(const std::shared_ptr<ScanWait>& wait,
                                    PairingManager::Outcome outcome) {
  if (wait->session != session_) return;
  if (outcome) {
    // A phone that accepted has paired, also when the wait was stopped while
    // the request ran.
    wait->ended = true;
    // A wait that was stopped already cleared the flag, and a newer wait may own it now.
    if (qrPollTask_ == wait) isWaitingForPhoneScan_ = false;
    pairingSucceeded(wait->port, *outcome);
    dismissLater();
    return;
  }
  const PairingError& error = outcome.error();
  if (wait->cancelled) {
    scanEnd(wait);
    return;
  }
  if (meansNotScannedYet(error)) {
    scanPause(wait);
    return;
  }
  // Any other error ends the wait with its message, without retrying.
  wait->ended = true;
  isWaitingForPhoneScan_ = false;
  setError(error.errorDescription());
  emit changed();
}

void PairingViewModel::scanPause(const std::shared_ptr<ScanWait>& wait) {
  // Parented to the view-model, so it is destroyed with it. Storing it in `pause` lets stopping or
  // closing kill it.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  wait->pause = timer;
  connect(timer, &QTimer::timeout, this, [this, wait, timer] {
    timer->deleteLater();
    wait->pause = nullptr;
    // With `kMaxScanRequests` equal to 3, the sequence is: request, pause, request, pause,
    // request, pause, and then the wait ends. That is three requests in total, and the timeout
    // follows the last pause.
    if (wait->cancelled || wait->repeats >= kMaxScanRequests - 1) {
      scanEnd(wait);
      return;
    }
    ++wait->repeats;
    scanRequest(wait);
  });
  timer->start(options_.scanPollPauseMs);
}

void PairingViewModel::scanEnd(const std::shared_ptr<ScanWait>& wait) {
  if (wait->ended) return;
  wait->ended = true;
  // A stopped wait ends without a message; stopping already cleared the flag.
  if (wait->cancelled || wait->session != session_) return;
  isWaitingForPhoneScan_ = false;
  // A wait that ends after a pairing succeeded shows no timeout.
  if (!pairingSuccess_) {
    setError(
        QStringLiteral("Timed out waiting for phone to scan QR code. Try regenerating the QR."));
  }
  emit changed();
}

// ---- the search for the phone ----

void PairingViewModel::startDiscovery() {
  // A typed or already found address skips the search entirely.
  if (!address_.isEmpty()) return;
  isDiscovering_ = true;
  emit changed();
  if (options_.browseBonjour) browser_->start();
  auto search = std::make_shared<Search>();
  search->session = session_;
  searchBonjour(search, 0);
}

void PairingViewModel::searchBonjour(const std::shared_ptr<Search>& search, int look) {
  // Each of the four looks, numbered 0 to 3, waits `bonjourWaitMs` before reading the browser's
  // list, so the browser has time to fill it.
  QTimer::singleShot(options_.bonjourWaitMs, this, [this, search, look] {
    if (search->session != session_) return;
    const auto& phones = browser_->discoveredPhones();
    if (!phones.isEmpty()) {
      const DiscoveredPhone& p = phones.first();
      found({p.address, p.port, p.displayName}, /*viaBonjour=*/true);
      return;
    }
    if (look + 1 < 4) {
      searchBonjour(search, look + 1);
    } else {
      searchUdp(search, 0);
    }
  });
}

void PairingViewModel::searchUdp(const std::shared_ptr<Search>& search, int attempt) {
  // Attempts 0, 1 and 2 run UDP discovery; after the third failure the search moves to probing.
  if (attempt == 3) {
    searchProbe(search);
    return;
  }
  // An address filled in meanwhile, typed or taken from the browser, ends the search without
  // another attempt.
  if (!address_.isEmpty()) {
    searchEnd(search);
    return;
  }
  discoverPhone(options_.discovery, this,
                [this, search, attempt](std::optional<DiscoveryResult> result) {
                  if (search->session != session_) return;
                  if (result) {
                    found(*result, /*viaBonjour=*/false);
                  } else {
                    searchUdp(search, attempt + 1);
                  }
                });
}

void PairingViewModel::searchProbe(const std::shared_ptr<Search>& search) {
  if (!address_.isEmpty()) {
    searchEnd(search);
    return;
  }
  // The candidates come from a freshly loaded config. The third argument lets probing stop early
  // once the sheet has closed.
  probeKnownAddresses(
      nam_, probeCandidates(Config::load()), this,
      [this, search] { return search->session != session_; },
      [this, search](std::optional<DiscoveryResult> result) {
        if (search->session != session_) return;
        if (result) {
          found(*result, /*viaBonjour=*/false);
        } else {
          searchEnd(search);
        }
      });
}

void PairingViewModel::searchEnd(const std::shared_ptr<Search>& search) {
  if (search->session != session_) return;
  // The check stops a closed session's search from clearing the flag of a newer one.
  isDiscovering_ = false;
  emit changed();
}

void PairingViewModel::found(const DiscoveryResult& result, bool viaBonjour) {
  // An address that the user typed, or that the browser's list gave first, wins.
  if (address_.isEmpty()) takePhone(result, viaBonjour);
  // Runs even when the typed address was kept: the search is over, and the scan wait may start.
  phoneTaken();
}

// Reacts to Bonjour updates at any time while shown, not only during the search, and uses only the
// first phone. With an address already set, it acts only for that same address, refreshing the
// port and name.
void PairingViewModel::browserListChanged() {
  const auto& phones = browser_->discoveredPhones();
  if (closed_ || phones.isEmpty() || phones.first().address.isEmpty()) return;
  const DiscoveredPhone& p = phones.first();
  if (!address_.isEmpty() && address_ != withoutBidiControls(p.address)) return;
  if (isPairing_ || pairingSuccess_) return;
  takePhone({p.address, p.port, p.displayName}, /*viaBonjour=*/true);
  phoneTaken();
}

void PairingViewModel::takePhone(const DiscoveryResult& result, bool viaBonjour) {
  // An address cannot need a direction control: the field shows, and the
  // pairing uses, the address without them.
  address_ = withoutBidiControls(result.address);
  // Stored as text, so it goes through `parsePortText` like a typed port.
  portText_ = QString::number(result.port);
  discoveredName_ = result.displayName;
  discoveredViaBonjour_ = viaBonjour;
}

void PairingViewModel::phoneTaken() {
  isDiscovering_ = false;
  emit changed();
  // The scan wait starts by itself only on the QR tab, with a code shown and nothing else running.
  // `startQRPolling` checks the port and the success flag again.
  if (selectedTab_ == PairingTab::qr && qrPayload_ && !isPairing_ && !isWaitingForPhoneScan_) {
    startQRPolling();
  }
}

// ---- the QR code item ----

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Smoothing is off so module edges stay sharp. The white fill shows behind the code wherever it
  // does not cover the item.
  setAntialiasing(false);
  setSmooth(false);
  setFillColor(Qt::white);
}

void QrCodeItem::setText(const QString& t) {
  if (t == text_) return;
  text_ = t;
  // Empty text is unavailable without trying to encode it.
  available_ = !t.isEmpty() && generateQRImage(t).has_value();
  emit textChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  // Made anew on every paint: the code is never cached.
  const auto image = text_.isEmpty() ? std::nullopt : generateQRImage(text_);
  if (!image) return;
  const int modules = qrModulesAcross(*image);
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // For example, a 200x200 item at ratio 2 gives 400 device pixels. With 29 modules, `perModule`
  // is floor(13.79) = 13, and `side` is 29*13/2 = 188.5, centred with a 5.75 margin.
  const qreal devicePixels = std::min(width(), height()) * dpr;
  // Whole device pixels per module, so that every module is drawn alike.
  const int perModule = std::max(1, int(std::floor(devicePixels / modules)));
  // When there are more modules than device pixels, `perModule` is 1. The side is then capped at
  // the item size and the image is scaled down.
  const qreal side = std::min<qreal>(modules * perModule / dpr, std::min(width(), height()));
  const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->drawImage(target, *image);
}

}  // namespace quillor::app
