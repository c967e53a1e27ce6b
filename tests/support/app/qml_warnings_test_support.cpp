// Fails the running test on any QML warning: a message of the QML engine
// (a binding or type error, an unknown symbol, a required property left
// unset) or of Qt Quick (a layout's polish loop), from whichever window.
// Linked into every test program of the windows; it hooks itself in when
// the tests start, in front of whatever handler the program's entry
// installed, which still gets every message.
#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler previous = nullptr;

bool isQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtWarningMsg && type != QtCriticalMsg) return false;
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  for (const char* prefix : {"qml", "js", "qt.qml", "qt.quick"}) {
    if (category.startsWith(QLatin1String(prefix))) return true;
  }
  // The engine's own warnings name the file: "qrc:/.../View.qml:12:5: ...".
  return message.contains(QLatin1String(".qml:"));
}

void failOnQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (isQmlWarning(type, context, message)) {
    ADD_FAILURE() << "QML warning: " << message.toStdString();
  }
  if (previous != nullptr) previous(type, context, message);
}

class QmlWarningsFail : public ::testing::Environment {
 public:
  void SetUp() override { previous = qInstallMessageHandler(failOnQmlWarning); }
  void TearDown() override { qInstallMessageHandler(previous); }
};

[[maybe_unused]] ::testing::Environment* const kInstalled =
    ::testing::AddGlobalTestEnvironment(new QmlWarningsFail);

}  // namespace
