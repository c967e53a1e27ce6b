// Desktop notifications of the app: the due-date notices of the todo mirror.
//
// TodoNotifier is the seam; DesktopNotifier shows a notification through the
// desktop notification service on the D-Bus session bus
// (org.freedesktop.Notifications). Lives on one thread with an event loop;
// the call is asynchronous and its outcome comes back on that thread.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <functional>

namespace quillor::app {

class TodoNotifier {
 public:
  /// Called with "" when the service took the notification, else with the
  /// failure's description.
  using Done = std::function<void(const QString& error)>;

  virtual ~TodoNotifier() = default;
  /// False when no notification can be shown at all (no session bus).
  virtual bool available() const = 0;
  /// Shows one notification at once, with the default sound. `identifier`
  /// names it to the service.
  virtual void show(const QString& title, const QString& body, const QString& identifier,
                    Done done) = 0;
};

class DesktopNotifier : public TodoNotifier {
 public:
  /// The service's names on the bus.
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";
  static constexpr char kInterface[] = "org.freedesktop.Notifications";
  /// The hint that carries the identifier.
  static constexpr char kIdentifierHint[] = "x-quillor-identifier";

  /// Notifies through `bus` (the session bus by default).
  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus());

  bool available() const override;
  void show(const QString& title, const QString& body, const QString& identifier,
            Done done) override;

 private:
  QDBusConnection bus_;
};

}  // namespace quillor::app
