// The status item: a coloured dot in the system tray with the app's menu.
// The dot, its tooltip and the menu's two status lines follow the health
// checker's connection state; the status line cuts the phone's model or
// address to a width that keeps the menu narrow and shows the whole line in
// its tooltip. While config.json cannot be used (or written) the dot is
// yellow whatever the state, and two more lines, in plain text beside a
// yellow dot, name the file and say that changes are not saved; choosing
// either shows the window, whose Dashboard says more. The other items only
// call their callbacks.
// Clicking the dot also opens the menu, as a menu bar item does.
//
// Lives on the main thread; needs a QApplication. The health checker must
// outlive it.
#pragma once

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/health_checker.h"

namespace quillor::app {

class StatusItem : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void()> onShowWindow;
    std::function<void()> onShowSettings;
    std::function<void()> onPairPhone;
    std::function<void()> onQuit;
  };

  using ConnectionState = HealthChecker::ConnectionState;

  /// Menu updates read the checker's configured phone URL.
  StatusItem(const HealthChecker* healthChecker, Callbacks callbacks, QObject* parent = nullptr);
  ~StatusItem() override;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  /// The dot and the tooltip for `state`; shows the item.
  void setupIcon(ConnectionState state);
  /// Builds the menu and attaches it.
  void setupMenu();
  /// The two status lines.
  void updateMenuItems(ConnectionState state, const ServerInfo& info);
  /// Shows or hides the lines about a config.json that cannot be used.
  void setConfigProblem(const std::optional<ConfigFileProblem>& problem);

  static QColor dotColor(ConnectionState state);
  /// The 18 x 18 dot: a filled circle inset by 3 on each side.
  static QIcon makeIcon(const QColor& color);
  /// The dot's colour now: the state's, or yellow while config.json cannot
  /// be used.
  QColor currentDotColor() const;
  /// "QUILLOR Redo — Connected", "QUILLOR Redo — Notpaired", ...
  static QString toolTip(ConnectionState state);
  static QString statusLine(ConnectionState state, const ServerInfo& info,
                            const QString& quillorURL);
  static QString toolsLine(ConnectionState state, const ServerInfo& info);
  /// "Broken config file", or "Config file cannot be written" for one that
  /// is only unwritable.
  static QString configProblemTitle(const ConfigFileProblem& problem);
  /// "<title>: <path>" and what it means.
  static QStringList configProblemLines(const ConfigFileProblem& problem);
  /// Widest the status line is drawn, in the menu's font: cut with "…" to
  /// it, a phone's model or address does not widen the menu, and the whole
  /// line is the line's tooltip.
  static constexpr int kMenuTextWidth = 360;

  QSystemTrayIcon* trayIcon() { return &tray_; }
  QMenu* menu() { return menu_.get(); }
  QAction* statusMenuItem() { return statusMenuItem_; }
  QAction* toolsMenuItem() { return toolsMenuItem_; }
  QAction* pairMenuItem() { return pairMenuItem_; }
  QAction* configFileMenuItem() { return configFileMenuItem_; }
  QAction* configNoticeMenuItem() { return configNoticeMenuItem_; }

 private:
  QSystemTrayIcon tray_;
  const HealthChecker* healthChecker_;
  Callbacks callbacks_;
  /// Sets `action`'s title to `text` within kMenuTextWidth, and its
  /// tooltip to the whole text when it was cut.
  void setPhoneText(QAction* action, const QString& text);

  std::unique_ptr<QMenu> menu_;
  QAction* statusMenuItem_ = nullptr;
  QAction* toolsMenuItem_ = nullptr;
  QAction* pairMenuItem_ = nullptr;
  QAction* configFileMenuItem_ = nullptr;
  QAction* configNoticeMenuItem_ = nullptr;
  std::optional<ConfigFileProblem> configProblem_;
  ConnectionState state_ = ConnectionState::connecting;
  bool iconShown_ = false;  // setupIcon() has run
};

}  // namespace quillor::app
