#include "app/ui/main_window.h"

#include <QEvent>
#include <QQmlContext>
#include <QQmlEngine>

#include "app/core/app_log.h"
#include "app/ui/main_content.h"

namespace quillor::app {

MainWindow::MainWindow(const std::vector<std::pair<QString, QObject*>>& objects) {
  connect(engine(), &QQmlEngine::warnings, this, [](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) appLog(QStringLiteral("[qml] ") + w.toString());
  });
  installMainContent(*engine());
  for (const auto& [name, object] : objects) rootContext()->setContextProperty(name, object);
  setTitle(QStringLiteral("QUILLOR Redo"));
  setResizeMode(QQuickView::SizeRootObjectToView);
  resize(640, 380);
  setSource(QUrl(QStringLiteral("qrc:/quillor/ui/qml/Main.qml")));
}

void MainWindow::present() {
  show();
  raise();
  requestActivate();
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    event->ignore();
    hide();
    return true;
  }
  return QQuickView::event(event);
}

}  // namespace quillor::app
