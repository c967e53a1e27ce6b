// Test helpers for the settings window's outside world: fake programs (shell
// scripts that record their arguments and answer as told) and a SetupTools
// that finds only them.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "app/core/optional_tools.h"
#include "tests/support/temp_dir.h"

namespace quillor::testing {

/// A folder of fake programs. Each one appends one line to <name>.args per
/// run: its arguments, each followed by "|".
class FakePrograms {
 public:
  /// Writes program `name` whose body (after the recording) is `script`.
  QString add(const std::string& name, const std::string& script) {
    const std::string path = dir_.file(name);
    writeFile(path,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + path +
                  ".args'; done\necho >> '" + path + ".args'\n" + script + "\n",
              0755);
    return QString::fromStdString(path);
  }
  /// The recorded runs of `name`, one entry per run.
  QStringList runs(const std::string& name) const {
    QStringList lines =
        QString::fromStdString(readFile(dir_.file(name) + ".args")).split('\n', Qt::SkipEmptyParts);
    return lines;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

/// SetupTools that find nothing until a test sets a program.
struct FakeTools {
  std::optional<QString> npx, docker, claude, gemini, codex, browser;
  bool dockerMCP = false;
  std::optional<quint64> freeBytes;
  QString bridge = QStringLiteral("/opt/quillor bin/quillor-bridge");

  app::SetupTools tools(const QString& find = QStringLiteral("/usr/bin/find"),
                        const QString& admin = QStringLiteral("/nonexistent/pkexec")) const {
    app::SetupTools t;
    t.npx = [v = npx] { return v; };
    t.docker = [v = docker] { return v; };
    t.dockerMCP = [v = dockerMCP] { return v; };
    t.claudeCLI = [v = claude] { return v; };
    t.geminiCLI = [v = gemini] { return v; };
    t.codexCLI = [v = codex] { return v; };
    t.bridgePath = [v = bridge] { return v; };
    t.freeBytes = [v = freeBytes](const QString&) { return v; };
    t.systemBrowser = [v = browser] { return v; };
    t.find = find;
    t.adminPrompt = admin;
    return t;
  }
};

}  // namespace quillor::testing
