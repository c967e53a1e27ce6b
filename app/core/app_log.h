// The app's log: one line per call through Qt's message handler, so that
// tests capture lines with qInstallMessageHandler. Secrets never go here.
// Every line passes through the bridge's one escaping of texts from outside
// (logSafe in base/text_format.h): a phone's name, a file's path or a
// peer's error in it can neither end the line early, forge another nor turn
// it around.
#pragma once

#include <QString>

namespace quillor::app {

/// Logs `line` ("[link] Loaded device identity: ...") as one line, with
/// its control characters, invalid text and bidirectional controls escaped.
void appLog(const QString& line);

}  // namespace quillor::app
