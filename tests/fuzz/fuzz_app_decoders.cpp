// What the desktop app decodes from outside: its configuration file, a
// paired phone's record, a UDP discovery reply from any host on the
// network, and the phone's task and todo replies. Whatever the bytes:
//   - a configuration, once decoded and encoded as a save writes it, is
//     encoded the same after another decode (saving never drifts);
//   - a paired phone's record that decodes survives its own encoding;
//   - a discovery reply gives the sender's address and a TCP port
//     (1-65535), or nothing;
//   - tasks come out with normalised statuses, at most one per element, and
//     tasks and todos depend on the reply's JSON value only, not on how it
//     is written.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>

#include "app/core/config.h"
#include "app/core/pairing_manager.h"
#include "app/core/phone_discovery.h"
#include "app/core/task_list.h"
#include "app/core/todo_mirror.h"

using namespace quillor::app;

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void checkConfig(const QJsonObject& root) {
  const QJsonObject once = Config::decode(root).encodeForSave();
  const QJsonObject twice = Config::decode(once).encodeForSave();
  if (once != twice) __builtin_trap();
}

void checkPairedPhone(const QJsonObject& o) {
  const auto phone = PairedPhone::fromJson(o);
  if (!phone) return;
  const auto again = PairedPhone::fromJson(phone->toJson());
  if (!again || *again != *phone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (qInstallMessageHandler(quiet), true);
  (void)silenced;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);

  if (doc.isObject()) {
    checkConfig(doc.object());
    checkPairedPhone(doc.object());
    for (const QJsonValue& p : doc.object().value(QStringLiteral("paired_phones")).toArray()) {
      checkPairedPhone(p.toObject());
    }
  }

  const QString sender = QStringLiteral("192.0.2.7");
  if (auto reply = parseDiscoveryReply(bytes, sender)) {
    if (reply->address != sender || reply->port < 1 || reply->port > 65535) __builtin_trap();
  }

  const QList<TaskInfo> tasks = parseTaskListResult(bytes);
  const qsizetype elements = doc.isArray() ? doc.array().size()
                             : doc.isObject()
                                 ? doc.object().value(QStringLiteral("tasks")).toArray().size()
                                 : 0;
  if (tasks.size() > elements) __builtin_trap();
  for (const TaskInfo& t : tasks) {
    if (normalizeStatus(t.status) != t.status) __builtin_trap();
  }

  // The replies are read by their JSON value alone: the same value written
  // out again gives the same tasks and todos.
  const QList<TodoItem> todos = parseTodosReply(bytes, QTimeZone::utc());
  if (!doc.isNull()) {
    const QByteArray rewritten = doc.toJson(QJsonDocument::Compact);
    if (parseTaskListResult(rewritten) != tasks) __builtin_trap();
    if (parseTodosReply(rewritten, QTimeZone::utc()) != todos) __builtin_trap();
  }
  return 0;
}
