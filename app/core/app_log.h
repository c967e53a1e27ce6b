// The app's log: one line per call through Qt's message handler, so that
// tests capture lines with qInstallMessageHandler. Secrets never go here.
#pragma once

#include <QString>

namespace quillor::app {

/// Logs `line` as it stands ("[link] Loaded device identity: ...").
void appLog(const QString& line);

}  // namespace quillor::app
