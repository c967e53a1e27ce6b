// The one palette of the app's windows: the named colours of the platform
// (red, orange, ...), the text styles primary, secondary and tertiary, and
// the surfaces and controls (window, cards, rows, buttons), as fixed
// light-appearance values. C++ reads them with uiColor(); QML with the
// UiColors singleton of the Quillor.Ui module.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>

namespace quillor::app {

// Gives every palette colour a name. uiColor() turns each name into its fixed QColor through one
// switch, and UiColors passes those same values to QML through static getters, so C++ and QML
// always show the same colours. Nothing is stored: each call builds the colour anew from
// constants.
enum class UiColor {
  primary,
  secondary,
  tertiary,
  red,
  orange,
  yellow,
  green,
  blue,
  purple,
  pink,
  brown,
  gray,
  cyan,
  indigo,
  mint,
  // Surfaces and controls.
  accent,
  windowBackground,
  controlBackground,
  sectionBackground,
  alternateRow,
  selection,
  separator,
  controlBorder,
  controlPressed,
  disabledFill,
  pill,
  dim,
};

// Resolves through a switch over every enumerator. accent returns whatever blue returns, so
// changing blue changes the accent too, and gray and tertiary share one value. A value outside the
// enumerators falls through to the secondary grey rather than an invalid QColor.
QColor uiColor(UiColor c);

/// The palette as read-only properties of a QML singleton.
class UiColors : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor primary READ primary CONSTANT)
  Q_PROPERTY(QColor secondary READ secondary CONSTANT)
  Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
  Q_PROPERTY(QColor red READ red CONSTANT)
  Q_PROPERTY(QColor orange READ orange CONSTANT)
  Q_PROPERTY(QColor yellow READ yellow CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor blue READ blue CONSTANT)
  Q_PROPERTY(QColor purple READ purple CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)
  Q_PROPERTY(QColor controlBackground READ controlBackground CONSTANT)
  Q_PROPERTY(QColor sectionBackground READ sectionBackground CONSTANT)
  Q_PROPERTY(QColor alternateRow READ alternateRow CONSTANT)
  Q_PROPERTY(QColor selection READ selection CONSTANT)
  Q_PROPERTY(QColor separator READ separator CONSTANT)
  Q_PROPERTY(QColor controlBorder READ controlBorder CONSTANT)
  Q_PROPERTY(QColor controlPressed READ controlPressed CONSTANT)
  Q_PROPERTY(QColor disabledFill READ disabledFill CONSTANT)
  Q_PROPERTY(QColor pill READ pill CONSTANT)
  Q_PROPERTY(QColor dim READ dim CONSTANT)

 public:
  using QObject::QObject;
  // Each getter asks uiColor() anew and the singleton holds no state, which is why its properties
  // can be CONSTANT. pink, brown, gray, cyan, indigo and mint have no getter or property here, so
  // QML cannot read them through this singleton; adding one takes both a getter and a Q_PROPERTY
  // line.
  static QColor primary() { return uiColor(UiColor::primary); }
  static QColor secondary() { return uiColor(UiColor::secondary); }
  static QColor tertiary() { return uiColor(UiColor::tertiary); }
  static QColor red() { return uiColor(UiColor::red); }
  static QColor orange() { return uiColor(UiColor::orange); }
  static QColor yellow() { return uiColor(UiColor::yellow); }
  static QColor green() { return uiColor(UiColor::green); }
  static QColor blue() { return uiColor(UiColor::blue); }
  static QColor purple() { return uiColor(UiColor::purple); }
  // Follows blue through uiColor() rather than holding a value of its own.
  static QColor accent() { return uiColor(UiColor::accent); }
  static QColor windowBackground() { return uiColor(UiColor::windowBackground); }
  static QColor controlBackground() { return uiColor(UiColor::controlBackground); }
  static QColor sectionBackground() { return uiColor(UiColor::sectionBackground); }
  static QColor alternateRow() { return uiColor(UiColor::alternateRow); }
  static QColor selection() { return uiColor(UiColor::selection); }
  static QColor separator() { return uiColor(UiColor::separator); }
  static QColor controlBorder() { return uiColor(UiColor::controlBorder); }
  static QColor controlPressed() { return uiColor(UiColor::controlPressed); }
  static QColor disabledFill() { return uiColor(UiColor::disabledFill); }
  static QColor pill() { return uiColor(UiColor::pill); }
  static QColor dim() { return uiColor(UiColor::dim); }
};

}  // namespace quillor::app
