#include "app/core/app_log.h"

#include <QDebug>

namespace quillor::app {

void appLog(const QString& line) { qInfo().noquote() << line; }

}  // namespace quillor::app
