/*
 * Converts each line to UTF-8, escapes it with logSafe and writes it as one unquoted qInfo
 * message.
 */
#include "app/core/app_log.h"

#include <QDebug>

#include "base/text_format.h"

namespace quillor::app {

void appLog(const QString& line) {
  const QByteArray utf8 = line.toUtf8();
  qInfo().noquote() << QString::fromStdString(logSafe(std::string_view(utf8.data(), utf8.size())));
}

}  // namespace quillor::app
