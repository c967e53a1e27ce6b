// The status item: a coloured dot in the system tray with the app's menu.
// The dot, its tooltip and the menu's two status lines follow the health
// checker's connection state, given as its raw name ("connecting",
// "connected", "disconnected", "notPaired", "authFailed"); the other items
// only call their callbacks. Clicking the dot also opens the menu, as a menu
// bar item does.
//
// Lives on the main thread; needs a QApplication.
#pragma once

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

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

  /// `quillorURL` is the health checker's configured phone URL.
  StatusItem(QString quillorURL, Callbacks callbacks, QObject* parent = nullptr);
  ~StatusItem() override;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  /// The dot and the tooltip for `state`; shows the item.
  void setupIcon(const QString& state);
  /// Builds the menu and attaches it.
  void setupMenu();
  /// The two status lines.
  void updateMenuItems(const QString& state, const QString& deviceModel, qint64 toolCount);

  static QColor dotColor(const QString& state);
  /// The 18 x 18 dot: a filled circle inset by 3 on each side.
  static QIcon makeIcon(const QString& state);
  /// "QUILLOR Redo — Connected", "QUILLOR Redo — Notpaired", ...
  static QString toolTip(const QString& state);
  static QString statusLine(const QString& state, const QString& deviceModel,
                            const QString& quillorURL);
  static QString toolsLine(const QString& state, qint64 toolCount);

  QSystemTrayIcon* trayIcon() { return &tray_; }
  QMenu* menu() { return menu_.get(); }
  QAction* statusMenuItem() { return statusMenuItem_; }
  QAction* toolsMenuItem() { return toolsMenuItem_; }
  QAction* pairMenuItem() { return pairMenuItem_; }

 private:
  QSystemTrayIcon tray_;
  QString quillorURL_;
  Callbacks callbacks_;
  std::unique_ptr<QMenu> menu_;
  QAction* statusMenuItem_ = nullptr;
  QAction* toolsMenuItem_ = nullptr;
  QAction* pairMenuItem_ = nullptr;
};

}  // namespace quillor::app
