// The main window's host: one Qt Quick window titled "QUILLOR Redo",
// 640 x 380, made on first show and never closed: closing it hides it, so
// its views and their state survive until the next show.
//
// The QML root (Main.qml) sees the objects given to setContextObjects under
// their names ("appState", ...). QML warnings go to the app's log with the
// prefix "[qml]".
#pragma once

#include <QObject>
#include <QQuickView>
#include <QString>
#include <utility>
#include <vector>

namespace quillor::app {

class MainWindow : public QQuickView {
  Q_OBJECT

 public:
  /// `objects` are published to QML under their names; they must outlive
  /// the window.
  explicit MainWindow(const std::vector<std::pair<QString, QObject*>>& objects);

  /// Brings the window to the front and gives it the focus.
  void present();

 protected:
  bool event(QEvent* event) override;
};

}  // namespace quillor::app
