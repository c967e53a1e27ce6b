#include "app/ui/main_content.h"

#include <QQmlContext>
#include <QQmlEngine>

#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"
#include "app/ui/content_services.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/icons.h"
#include "app/ui/palette.h"
#include "app/ui/task_list_model.h"
#include "app/ui/todo_list_model.h"

namespace quillor::app {

QColor UiColors::primary() { return uiColor(UiColor::primary); }
QColor UiColors::secondary() { return uiColor(UiColor::secondary); }
QColor UiColors::tertiary() { return uiColor(UiColor::tertiary); }
QColor UiColors::red() { return uiColor(UiColor::red); }
QColor UiColors::orange() { return uiColor(UiColor::orange); }
QColor UiColors::green() { return uiColor(UiColor::green); }
QColor UiColors::blue() { return uiColor(UiColor::blue); }

void installMainContent(QQmlEngine& engine) {
  static const bool registered = [] {
    const char* uri = "Quillor.Ui";
    qmlRegisterType<DashboardModel>(uri, 1, 0, "DashboardModel");
    qmlRegisterType<TaskListModel>(uri, 1, 0, "TaskListModel");
    qmlRegisterType<TodoListModel>(uri, 1, 0, "TodoListModel");
    qmlRegisterType<SymbolItem>(uri, 1, 0, "SymbolItem");
    qmlRegisterUncreatableType<HealthChecker>(uri, 1, 0, "HealthChecker",
                                              QStringLiteral("made by the app"));
    qmlRegisterUncreatableType<PairingManager>(uri, 1, 0, "PairingManager",
                                               QStringLiteral("made by the app"));
    return true;
  }();
  (void)registered;
  engine.rootContext()->setContextProperty(QStringLiteral("UiColors"), new UiColors(&engine));
  engine.rootContext()->setContextProperty(QStringLiteral("ContentServices"),
                                           new ContentServices(&engine));
  installIcons(engine);
}

}  // namespace quillor::app
