#include "app/ui/ui_view.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>

#include "app/core/app_log.h"
#include "app/ui/palette.h"

// Written by qmltyperegistrar for the module; registers its C++ types.
void qml_register_types_Quillor_Ui();

namespace quillor::app {

void useUiModule(QQmlEngine& engine) {
  // The module registers its types when it is first imported; taking the
  // registration's address keeps it in the link of the static library.
  static void (*const volatile keep)() = &qml_register_types_Quillor_Ui;
  (void)keep;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

void preferColourEmoji() {
  static const bool done = [] {
    const QStringList installed = QFontDatabase::families();
    QFont font = QGuiApplication::font();
    // The family the font resolves to: a generic name ("Sans Serif") is no
    // installed family, and the list's first installed one would take its
    // place, the emoji font's spaces and digits with it.
    QStringList families{QFontInfo(font).family()};
    for (const char* emoji : {"Apple Color Emoji", "Noto Color Emoji", "Segoe UI Emoji"}) {
      const QString family = QString::fromLatin1(emoji);
      if (installed.contains(family) && !families.contains(family)) families << family;
    }
    font.setFamilies(families);
    QGuiApplication::setFont(font);
    return true;
  }();
  (void)done;
}

UiView::UiView() {
  preferColourEmoji();
  useUiModule(*engine());
  connect(engine(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) {
      warnings_ << w.toString();
      appLog(QStringLiteral("[qml] ") + w.toString());
    }
  });
  setResizeMode(QQuickView::SizeRootObjectToView);
  setColor(uiColor(UiColor::windowBackground));
}

bool UiView::load(const QString& file, const QVariantMap& requiredProperties) {
  setInitialProperties(requiredProperties);
  setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quillor/Ui/") + file));
  for (const QQmlError& e : errors()) {
    if (!warnings_.contains(e.toString())) warnings_ << e.toString();
  }
  return status() == QQuickView::Ready;
}

}  // namespace quillor::app
