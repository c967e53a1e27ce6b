// Finds the phones that announce their tool server on the local network as
// "_quillor._tcp" services, through the dns_sd API (Avahi's compatibility
// library here, Bonjour on the Mac).
//
// Each service found is resolved (host, port, TXT record), its host's IPv4
// address is asked of the same responder, and the phone is published in
// discoveredPhones. When the responder gives no IPv4 address, the host name
// is looked up with getaddrinfo on a worker thread of the browser's own,
// never on the main thread.
//
// Lives on the main thread: the responder's answers are read there through
// socket notifiers, and the list changes only there. The destructor stops
// everything and waits for a running host-name look-up.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillor::app {

/// A phone found on the local network.
struct DiscoveredPhone {
  Q_GADGET
  Q_PROPERTY(QString deviceId MEMBER deviceId)
  Q_PROPERTY(QString displayName MEMBER displayName)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(int port MEMBER port)
  Q_PROPERTY(bool pairingRequired MEMBER pairingRequired)

 public:
  QString deviceId;
  QString displayName;
  QString address;  // dotted IPv4
  int port = 0;
  bool pairingRequired = true;

  bool operator==(const DiscoveredPhone&) const = default;
};

struct BonjourBrowserOptions {
  QString serviceType = QStringLiteral("_quillor._tcp");
  QString domain = QStringLiteral("local.");
  int resolveTimeoutMs = 10000;
  /// How long the responder gets to give the host's IPv4 address before the
  /// host name is looked up instead; 0 goes to the look-up at once.
  int addressTimeoutMs = 3000;
  /// The blocking host-name look-up (runs on a worker); default:
  /// BonjourBrowser::resolveHostnameSync.
  std::function<std::optional<QString>(const QString& host)> hostLookup;
};

class BonjourBrowser : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<quillor::app::DiscoveredPhone> discoveredPhones READ discoveredPhones NOTIFY
                 discoveredPhonesChanged)

 public:
  static constexpr int kDefaultPort = 8435;

  explicit BonjourBrowser(BonjourBrowserOptions options = {}, QObject* parent = nullptr);
  ~BonjourBrowser() override;
  BonjourBrowser(const BonjourBrowser&) = delete;
  BonjourBrowser& operator=(const BonjourBrowser&) = delete;

  /// Browses anew (an earlier browse is dropped); the list is kept.
  Q_INVOKABLE void start();
  /// Stops browsing and every resolution; the list is kept.
  Q_INVOKABLE void stop();
  bool isBrowsing() const;

  const QList<DiscoveredPhone>& discoveredPhones() const { return discoveredPhones_; }
  /// Services found whose resolution is kept running or finished.
  int pendingServiceCount() const { return static_cast<int>(pending_.size()); }

  /// getaddrinfo for IPv4 stream sockets; blocks the calling thread.
  static std::optional<QString> resolveHostnameSync(const QString& host);

  /// Takes a found service into the list: replaces the first phone with the
  /// same device id, else appends. Used by resolution.
  void upsert(const DiscoveredPhone& phone);
  /// Drops every listed phone whose device id begins (first 8 characters)
  /// inside `serviceName`.
  void removeMatching(const QString& serviceName);

 signals:
  void discoveredPhonesChanged();

 private:
  struct Service;
  struct Ref;
  friend struct BonjourCallbacks;

  void serviceFound(const QString& name, const QString& type, const QString& domain,
                    uint32_t interfaceIndex);
  void serviceRemoved(const QString& name, const QString& type, const QString& domain);
  void resolved(Service* service, const QString& host, int port, const QByteArray& txt);
  void resolveFailed(Service* service, const QString& error);
  void addressFound(Service* service, const QString& address);
  void finish(Service* service, const QString& address);
  void dropPending(const QString& name, const QString& type, const QString& domain);

  BonjourBrowserOptions options_;
  QList<DiscoveredPhone> discoveredPhones_;
  std::unique_ptr<Ref> browser_;
  std::vector<std::unique_ptr<Service>> pending_;
  QThreadPool workers_;
};

}  // namespace quillor::app
