/*
 * Runs each phone through three dns_sd stages: a browse request reports services appearing and
 * going, each found service gets a resolve request for host, port and TXT keys, and then an
 * A-record query for the host's IPv4 address. Every request is a Ref whose socket notifier passes
 * answers to BonjourCallbacks, which hand them to the browser's private members. Found services
 * stay in pending_ and are found again by id, because queued work can run after a service was
 * dropped. One single-shot timer per service bounds the resolution and then the address query, and
 * when it expires during the address stage a getaddrinfo look-up starts on workers_.
 */
#include "app/core/bonjour_browser.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>

#include "app/core/app_log.h"

namespace quillor::app {

namespace {

// The responder's error code as the log shows it. Bonjour's time-out code,
// which Avahi's header lacks, stands for a resolution that took too long.
constexpr int kResolveTimedOut = -65568;

// Renders a dns_sd error number for log lines, for example -65568 as {code = -65568}.
QString errorMap(int code) { return QStringLiteral("{code = %1}").arg(code); }

// A TXT value as UTF-8 text; none when the key is missing or not UTF-8.
std::optional<QString> txtValue(const QByteArray& txt, const char* key) {
  // TXTRecordGetValuePtr returns null when the key is absent; otherwise it points at the value's
  // bytes inside txt and sets len to their count.
  uint8_t len = 0;
  const void* value =
      TXTRecordGetValuePtr(static_cast<uint16_t>(txt.size()), txt.constData(), key, &len);
  if (value == nullptr) return std::nullopt;
  // A fresh stateful decoder, so hasError covers only this value: a value holding a byte such as
  // 0xFF yields none rather than text with replacement characters.
  QStringDecoder decode(QStringDecoder::Utf8);
  QString text = decode(QByteArrayView(static_cast<const char*>(value), len));
  if (decode.hasError()) return std::nullopt;
  return text;
}

// An empty record comes as nothing or as the one empty string.
bool hasTxtData(const QByteArray& txt) { return !(txt.isEmpty() || txt == QByteArray(1, '\0')); }

}  // namespace

// One request to the responder with the notifier that reads its answers.
struct BonjourBrowser::Ref {
  // The handle from the dns_sd call; left null when the call failed, so the destructor skips it.
  DNSServiceRef ref = nullptr;
  std::unique_ptr<QSocketNotifier> notifier;

  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // The notifier goes first, so it never watches the socket after DNSServiceRefDeallocate has
  // closed it.
  ~Ref() {
    notifier.reset();
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
  }

  // Reads answers whenever the responder has some.
  void watch() {
    // The notifier is the connection's context object, so the slot, which captures this Ref, goes
    // away with it; DNSServiceProcessResult runs the matching BonjourCallbacks function
    // synchronously on this thread.
    notifier = std::make_unique<QSocketNotifier>(DNSServiceRefSockFD(ref), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] {
      // A responder that went away would wake us forever.
      if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) {
        notifier->setEnabled(false);
      }
    });
  }
};

// A service that was found; kept while it resolves and after.
struct BonjourBrowser::Service {
  // Reached from the resolve and address callbacks, whose context is the Service itself.
  BonjourBrowser* owner = nullptr;
  // Unique across browsers, starting at 1; deferred lambdas and the worker's result look the
  // service up by this id in pending_, never by pointer, so a service that was dropped is simply
  // not found.
  quint64 id = 0;
  QString name, type, domain;
  uint32_t interfaceIndex = 0;
  std::unique_ptr<Ref> resolve;
  // address can hold a Ref with a null handle when no query was made; a non-null address still
  // marks the look-up stage for the timer.
  std::unique_ptr<Ref> address;
  // Resolution, then address time-out. Not a child of the browser: a service
  // whose deletion is deferred may outlive it.
  std::unique_ptr<QTimer> timer;
  // True only while a resolve answer is awaited; the first answer, the time-out or dropPending
  // clears it, so any later answer is ignored.
  bool resolving = false;
  // From the resolution.
  QString host;
  int port = 0;
  QString deviceId, displayName;
  // Only a TXT value of exactly "true" keeps this on, so "TRUE" or "yes" turn pairing off.
  bool pairingRequired = true;
};

// The C callbacks of the dns_sd API, which reach the browser's members.
struct BonjourCallbacks {
  // Context is the BonjourBrowser passed to DNSServiceBrowse; the Add flag tells a new service
  // from one going away, and no other flag is looked at.
  static void browse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                     DNSServiceErrorType error, const char* name, const char* type,
                     const char* domain, void* context) {
    auto* self = static_cast<BonjourBrowser*>(context);
    if (error != kDNSServiceErr_NoError) {
      appLog(QStringLiteral("[link] Bonjour search failed: %1").arg(errorMap(error)));
      return;
    }
    if ((flags & kDNSServiceFlagsAdd) != 0) {
      self->serviceFound(QString::fromUtf8(name), QString::fromUtf8(type),
                         QString::fromUtf8(domain), interfaceIndex);
    } else {
      self->serviceRemoved(QString::fromUtf8(name), QString::fromUtf8(type),
                           QString::fromUtf8(domain));
    }
  }

  static void resolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                      const char*, const char* host, uint16_t port, uint16_t txtLen,
                      const unsigned char* txt, void* context) {
    // Context is the Service; once the time-out or dropPending has cleared resolving, a late
    // answer is dropped.
    auto* service = static_cast<BonjourBrowser::Service*>(context);
    BonjourBrowser* self = service->owner;
    if (!service->resolving) return;  // one answer per resolution
    service->resolving = false;
    if (error != kDNSServiceErr_NoError) {
      self->resolveFailed(service, errorMap(error));
      return;
    }
    // The port arrives in network byte order, hence ntohs; a null host becomes an empty string,
    // which resolved treats as having no address.
    self->resolved(service, host != nullptr ? QString::fromUtf8(host) : QString(), ntohs(port),
                   QByteArray(reinterpret_cast<const char*>(txt), txtLen));
  }

  static void address(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                      const char*, uint16_t rrtype, uint16_t, uint16_t rdlen, const void* rdata,
                      uint32_t, void* context) {
    auto* service = static_cast<BonjourBrowser::Service*>(context);
    BonjourBrowser* self = service->owner;
    // Only the first answer, while the time-out still waits for one.
    if (service->address == nullptr || !service->timer->isActive()) return;
    // An error, a removal or anything other than a 4-byte A record is ignored, and the timer keeps
    // running.
    if (error != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0 ||
        rrtype != kDNSServiceType_A || rdlen != 4) {
      return;  // the time-out falls back to the host-name look-up
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, rdata, text, sizeof text);
    self->addressFound(service, QString::fromLatin1(text));
  }
};

BonjourBrowser::BonjourBrowser(BonjourBrowserOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // With no hostLookup given, the blocking getaddrinfo helper is used.
  if (!options_.hostLookup) options_.hostLookup = &BonjourBrowser::resolveHostnameSync;
  // At most two look-ups run at once; any further ones wait in the pool.
  workers_.setMaxThreadCount(2);
}

BonjourBrowser::~BonjourBrowser() {
  // stop destroys every service and its timer first, so no new look-up can start during the wait.
  stop();
  // A look-up still running posts to this object; its event goes with it.
  workers_.waitForDone();
}

void BonjourBrowser::start() {
  // The earlier browse ends before the new one is requested; on failure the browser stays not
  // browsing.
  browser_.reset();
  auto ref = std::make_unique<Ref>();
  const QByteArray type = options_.serviceType.toUtf8();
  const QByteArray domain = options_.domain.toUtf8();
  const DNSServiceErrorType error =
      DNSServiceBrowse(&ref->ref, 0, kDNSServiceInterfaceIndexAny, type.constData(),
                       domain.constData(), &BonjourCallbacks::browse, this);
  if (error != kDNSServiceErr_NoError) {
    // Cleared so the Ref's destructor does not deallocate whatever the failed call left behind.
    ref->ref = nullptr;
    appLog(QStringLiteral("[link] Bonjour search failed: %1").arg(errorMap(error)));
    return;
  }
  ref->watch();
  browser_ = std::move(ref);
  appLog(QStringLiteral("[link] Bonjour browser started (NetServiceBrowser)"));
}

void BonjourBrowser::stop() {
  // Clearing pending_ destroys each service's requests and timer at once; discoveredPhones_ is
  // untouched.
  browser_.reset();
  pending_.clear();
  appLog(QStringLiteral("[link] Bonjour browser stopped"));
}

bool BonjourBrowser::isBrowsing() const { return browser_ != nullptr; }

void BonjourBrowser::serviceFound(const QString& name, const QString& type, const QString& domain,
                                  uint32_t interfaceIndex) {
  appLog(
      QStringLiteral("[link] Bonjour found service: %1 type=%2 domain=%3").arg(name, type, domain));
  // Shared by every browser in the process, so ids never repeat across browsers.
  static quint64 nextId = 0;
  auto service = std::make_unique<Service>();
  Service* s = service.get();
  s->owner = this;
  s->id = ++nextId;
  s->name = name;
  s->type = type;
  s->domain = domain;
  s->interfaceIndex = interfaceIndex;
  s->timer = std::make_unique<QTimer>();
  s->timer->setSingleShot(true);
  // One timer serves both stages: while resolving, its expiry fails the resolution; once an
  // address Ref exists, its expiry starts the host-name look-up.
  connect(s->timer.get(), &QTimer::timeout, this, [this, s] {
    if (s->resolving) {
      s->resolving = false;
      resolveFailed(s, errorMap(kResolveTimedOut));
    } else if (s->address != nullptr) {
      // The responder gave no IPv4 address: the host name is looked up.
      s->address.reset();
      const QString host = s->host;
      const quint64 id = s->id;
      // The look-up function is copied into the task and only host and id cross threads; the
      // result returns through a queued call on the main thread.
      workers_.start([this, host, id, lookup = options_.hostLookup] {
        const QString address = lookup(host).value_or(QString());
        QMetaObject::invokeMethod(
            this,
            [this, id, address] {
              // Looked up by id because the service may have been dropped while the look-up ran,
              // in which case the result is discarded.
              auto it = std::find_if(pending_.begin(), pending_.end(),
                                     [id](const auto& p) { return p->id == id; });
              if (it != pending_.end()) finish(it->get(), address);
            },
            Qt::QueuedConnection);
      });
    }
  });
  // Listed before the resolve request so that a failure, handled by dropPending by name, finds and
  // removes it.
  pending_.push_back(std::move(service));

  auto ref = std::make_unique<Ref>();
  const QByteArray n = name.toUtf8(), t = type.toUtf8(), d = domain.toUtf8();
  const DNSServiceErrorType error =
      DNSServiceResolve(&ref->ref, 0, interfaceIndex, n.constData(), t.constData(), d.constData(),
                        &BonjourCallbacks::resolve, s);
  if (error != kDNSServiceErr_NoError) {
    ref->ref = nullptr;
    // resolveFailed calls dropPending, which removes this service together with every other
    // pending one of the same name, type and domain.
    resolveFailed(s, errorMap(error));
    return;
  }
  ref->watch();
  s->resolve = std::move(ref);
  s->resolving = true;
  // resolving is set before the timer starts, so an expiry reports a time-out (default 10000 ms).
  s->timer->start(options_.resolveTimeoutMs);
}

void BonjourBrowser::resolved(Service* s, const QString& host, int port, const QByteArray& txt) {
  // Stops the resolve time-out before the timer is reused for the address stage.
  s->timer->stop();
  // One answer is all a resolution gives; the request ends after this call.
  QTimer::singleShot(0, this, [this, id = s->id] {
    for (auto& p : pending_) {
      if (p->id == id) p->resolve.reset();
    }
  });
  appLog(QStringLiteral("[link] Bonjour resolved service: %1 host=%2 port=%3")
             .arg(s->name, host.isEmpty() ? QStringLiteral("nil") : host)
             .arg(port));
  s->host = host;
  s->port = port;
  // Each resolution starts from the defaults, so keys missing from a new TXT record do not keep
  // their old values.
  s->deviceId.clear();
  s->displayName = s->name;
  s->pairingRequired = true;
  if (hasTxtData(txt)) {
    s->deviceId = txtValue(txt, "deviceId").value_or(QString());
    // Falls back to the service name, so a record without displayName, such as the one published
    // as "Tablet 99887766", is listed under that name.
    s->displayName = txtValue(txt, "displayName").value_or(s->name);
    if (auto v = txtValue(txt, "pairingRequired")) s->pairingRequired = *v == "true";
    appLog(QStringLiteral("[link] Bonjour TXT: deviceId=%1 displayName=%2")
               .arg(s->deviceId, s->displayName));
  }
  // With no host, finish logs that no IP was found and the phone is not listed; the service stays
  // in pending_.
  if (host.isEmpty()) {
    finish(s, {});
    return;
  }
  // The host's IPv4 address from the responder; the time-out falls back to
  // the host-name look-up.
  auto ref = std::make_unique<Ref>();
  const QByteArray h = host.toUtf8();
  // With addressTimeoutMs 0, or when the query cannot be made, no request is sent and the timer
  // starts at 0, so the host-name look-up begins on the next event-loop pass.
  const bool asked = options_.addressTimeoutMs > 0 &&
                     DNSServiceQueryRecord(&ref->ref, 0, s->interfaceIndex, h.constData(),
                                           kDNSServiceType_A, kDNSServiceClass_IN,
                                           &BonjourCallbacks::address, s) == kDNSServiceErr_NoError;
  if (asked) {
    ref->watch();
  } else {
    ref->ref = nullptr;
  }
  // Stored even when it holds no request: a non-null address is what sends the timer's expiry to
  // the look-up branch.
  s->address = std::move(ref);
  s->timer->start(asked ? options_.addressTimeoutMs : 0);
}

void BonjourBrowser::addressFound(Service* s, const QString& address) {
  // Stopping the timer first keeps the fallback look-up from also running.
  s->timer->stop();
  appLog(QStringLiteral("[link] Bonjour IPv4: %1").arg(address));
  // Deferred for the same reason as the resolve reset in resolved: this runs inside the address
  // Ref's notifier slot.
  QTimer::singleShot(0, this, [this, id = s->id] {
    for (auto& p : pending_) {
      if (p->id == id) p->address.reset();
    }
  });
  finish(s, address);
}

void BonjourBrowser::finish(Service* s, const QString& address) {
  // An empty address, from a failed look-up or a resolution without a host, leaves the list
  // unchanged.
  if (address.isEmpty()) {
    appLog(QStringLiteral("[link] Bonjour: could not resolve IP for %1").arg(s->name));
    return;
  }
  DiscoveredPhone phone;
  phone.deviceId = s->deviceId;
  phone.displayName = s->displayName;
  phone.address = address;
  // A port of 0 or below becomes kDefaultPort, so a service published on port 0 is listed at 8435.
  phone.port = s->port < 1 ? kDefaultPort : s->port;
  phone.pairingRequired = s->pairingRequired;
  upsert(phone);
  appLog(QStringLiteral("[link] Bonjour discovered: %1 at %2:%3")
             .arg(phone.displayName, phone.address)
             .arg(phone.port));
}

void BonjourBrowser::upsert(const DiscoveredPhone& phone) {
  // Matching on deviceId alone means all phones without an id share one entry: upserting "no id 2"
  // after "no id 1" replaces it.
  auto it = std::find_if(discoveredPhones_.begin(), discoveredPhones_.end(),
                         [&](const DiscoveredPhone& p) { return p.deviceId == phone.deviceId; });
  if (it != discoveredPhones_.end()) {
    *it = phone;
  } else {
    discoveredPhones_.append(phone);
  }
  // Emitted on every call, even when the stored phone was equal to the new one.
  emit discoveredPhonesChanged();
}

void BonjourBrowser::removeMatching(const QString& serviceName) {
  const qsizetype removed = discoveredPhones_.removeIf([&](const DiscoveredPhone& p) {
    // A phone without an id is never removed; otherwise the id's first 8 characters (or the whole
    // of a shorter id) must occur in the name, so "ABCDEF12-3456" matches "Pixel ABCDEF12".
    return !p.deviceId.isEmpty() && serviceName.contains(p.deviceId.left(8));
  });
  if (removed > 0) emit discoveredPhonesChanged();
}

void BonjourBrowser::resolveFailed(Service* s, const QString& error) {
  appLog(QStringLiteral("[link] Bonjour resolve failed for %1: %2").arg(s->name, error));
  dropPending(s->name, s->type, s->domain);
}

void BonjourBrowser::serviceRemoved(const QString& name, const QString& type,
                                    const QString& domain) {
  appLog(QStringLiteral("[link] Bonjour service removed: %1").arg(name));
  dropPending(name, type, domain);
  // removeMatching needs a device id, so a listed phone without one stays after its service goes.
  removeMatching(name);
}

// Called from inside a responder callback: the services go once it returns.
void BonjourBrowser::dropPending(const QString& name, const QString& type, const QString& domain) {
  // stable_partition keeps the other services in their order and moves the matches to the tail,
  // from keep onward.
  auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const auto& p) {
    return !(p->name == name && p->type == type && p->domain == domain);
  });
  if (keep == pending_.end()) return;
  // The shared_ptr makes the batch copyable for the single-shot lambda, which a vector of
  // unique_ptr alone is not.
  auto gone = std::make_shared<std::vector<std::unique_ptr<Service>>>();
  for (auto it = keep; it != pending_.end(); ++it) {
    (*it)->timer->stop();
    (*it)->resolving = false;
    // Disabled notifiers read no further answers, and with resolving false a queued answer is
    // ignored; resolve is set only after watch, so it always has a notifier, whereas an address
    // Ref made without a query has none.
    if ((*it)->resolve) (*it)->resolve->notifier->setEnabled(false);
    if ((*it)->address && (*it)->address->notifier) (*it)->address->notifier->setEnabled(false);
    gone->push_back(std::move(*it));
  }
  pending_.erase(keep, pending_.end());
  // The services, with the Refs and timer whose slots may be running now, are destroyed on a later
  // event-loop pass.
  QTimer::singleShot(0, this, [gone] { gone->clear(); });
}

std::optional<QString> BonjourBrowser::resolveHostnameSync(const QString& host) {
  addrinfo hints{};
  // AF_INET limits the answers to IPv4, and SOCK_STREAM keeps getaddrinfo from listing each
  // address once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &result) != 0 ||
      result == nullptr) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  // Only the first address returned is used.
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ::freeaddrinfo(result);
  return QString::fromLatin1(text);
}

}  // namespace quillor::app
