// The main window's content: ContentView.qml with its tabs over the
// view-models of app/ui. installMainContent makes an engine able to load it:
// the "Quillor.Ui" QML module (DashboardModel, TaskListModel, TodoListModel,
// SymbolItem and the HealthChecker and PairingManager types), the UiColors palette,
// the symbol images (icons.h) and the ContentServices object (content_services.h).
//
// ContentView takes the health checker, the pairing manager and the app
// state as properties.
#pragma once

#include <QColor>
#include <QObject>

class QQmlEngine;

namespace quillor::app {

/// The fixed colours of the views, published to QML as `UiColors`.
class UiColors : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor primary READ primary CONSTANT)
  Q_PROPERTY(QColor secondary READ secondary CONSTANT)
  Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
  Q_PROPERTY(QColor red READ red CONSTANT)
  Q_PROPERTY(QColor orange READ orange CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor blue READ blue CONSTANT)
  Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)
  Q_PROPERTY(QColor controlBackground READ controlBackground CONSTANT)
  Q_PROPERTY(QColor sectionBackground READ sectionBackground CONSTANT)
  Q_PROPERTY(QColor alternateRow READ alternateRow CONSTANT)
  Q_PROPERTY(QColor selection READ selection CONSTANT)
  Q_PROPERTY(QColor separator READ separator CONSTANT)
  Q_PROPERTY(QColor pill READ pill CONSTANT)

 public:
  using QObject::QObject;
  static QColor primary();
  static QColor secondary();
  static QColor tertiary();
  static QColor red();
  static QColor orange();
  static QColor green();
  static QColor blue();
  static QColor windowBackground() { return QColor(0xec, 0xec, 0xec); }
  static QColor controlBackground() { return QColor(0xff, 0xff, 0xff); }
  static QColor sectionBackground() { return QColor(0xf2, 0xf2, 0xf4); }
  static QColor alternateRow() { return QColor(0xf4, 0xf5, 0xf5); }
  static QColor selection() { return QColor(0xd0, 0xe2, 0xff); }
  static QColor separator() { return QColor(0xd6, 0xd6, 0xd6); }
  static QColor pill() { return QColor(0xe4, 0xe4, 0xe8); }
};

/// Registers the types, the palette and the symbol images with `engine`.
void installMainContent(QQmlEngine& engine);

}  // namespace quillor::app
