// The Quillor.Ui QML module (the views of app/ui/qml and the C++ types they
// use, registered with QML_ELEMENT) and UiView, the one host of its views:
// the main window, the pairing sheet and the settings form's own window.
//
// A UiView loads one view of the module as its root, hands it its
// view-model(s) as required properties, sizes the view to the window, and
// sends every QML warning to the app's log with the prefix "[qml]"; the
// warnings stay readable in warnings() (tests expect none).
//
// Main thread only.
#pragma once

#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QQmlEngine;

namespace quillor::app {

/// Makes `engine` able to import Quillor.Ui.
void useUiModule(QQmlEngine& engine);

/// Names the platform's colour emoji font in the application's font, right
/// after its own family. Qt takes a character its family lacks from the
/// first installed font that has it, and for many emoji that is a
/// monochrome symbol font ahead of the colour one (which then also leaves
/// a skin tone as a swatch beside its hand); the families a font names come
/// before that. Once per application; every UiView does it.
void preferColourEmoji();

class UiView : public QQuickView {
  Q_OBJECT

 public:
  UiView();

  /// Loads `file` (e.g. "ContentView.qml") of the module with its required
  /// properties; false when it did not load (the reasons are in warnings()).
  bool load(const QString& file, const QVariantMap& requiredProperties);

  const QStringList& warnings() const { return warnings_; }

 private:
  QStringList warnings_;
};

}  // namespace quillor::app
