// The standard colours of the app's windows: the named colours of the
// platform (red, orange, ...) and the text styles primary, secondary and
// tertiary, as fixed light-appearance values.
#pragma once

#include <QColor>

namespace quillor::app {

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
};

QColor uiColor(UiColor c);

}  // namespace quillor::app
