/*
 * Sends one desktop notification as an asynchronous Notify call on the held D-Bus connection. The
 * reply comes back on the event loop and is reported through Done: an empty string when the call
 * succeeded, otherwise the error text.
 */
#include "app/core/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace quillor::app {

DesktopNotifier::DesktopNotifier(QDBusConnection bus) : bus_(std::move(bus)) {}

bool DesktopNotifier::available() const { return bus_.isConnected(); }

void DesktopNotifier::show(const QString& title, const QString& body, const QString& identifier,
                           Done done) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                     QLatin1String(kInterface), QStringLiteral("Notify"));
  const QVariantMap hints{{QLatin1String(kIdentifierHint), identifier},
                          {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
  // Notify takes its arguments in this order: app name, replaces-id 0 for a new notification, no
  // icon, summary, body, no actions, hints, and expire timeout -1 for the server's default.
  call << QStringLiteral("QUILLOR Redo") << 0u << QString() << title << body << QStringList()
       << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [done = std::move(done)](QDBusPendingCallWatcher* w) {
                     // deleteLater only defers deletion to the event loop, so reading the reply
                     // from w below is still valid.
                     w->deleteLater();
                     const QDBusPendingReply<uint> reply = *w;
                     QString error;
                     if (reply.isError()) {
                       // The error's message is preferred; when it is empty, the error's name is
                       // used instead, so a failure without a message still reaches done as a
                       // non-empty text.
                       error = reply.error().message().isEmpty() ? reply.error().name()
                                                                 : reply.error().message();
                     }
                     if (done) done(error);
                   });
}

}  // namespace quillor::app
