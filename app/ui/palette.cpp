#include "app/ui/palette.h"

namespace quillor::app {

QColor uiColor(UiColor c) {
  switch (c) {
    case UiColor::primary:
      return QColor(0x26, 0x26, 0x26);
    case UiColor::secondary:
      return QColor(0x80, 0x80, 0x80);
    case UiColor::tertiary:
      return QColor(0xb0, 0xb0, 0xb0);
    case UiColor::red:
      return QColor(0xff, 0x3b, 0x30);
    case UiColor::orange:
      return QColor(0xff, 0x95, 0x00);
    case UiColor::yellow:
      return QColor(0xff, 0xcc, 0x00);
    case UiColor::green:
      return QColor(0x34, 0xc7, 0x59);
    case UiColor::blue:
      return QColor(0x00, 0x7a, 0xff);
    case UiColor::purple:
      return QColor(0xaf, 0x52, 0xde);
    case UiColor::pink:
      return QColor(0xff, 0x2d, 0x55);
    case UiColor::brown:
      return QColor(0xa2, 0x84, 0x5e);
    case UiColor::gray:
      return QColor(0x8e, 0x8e, 0x93);
    case UiColor::cyan:
      return QColor(0x55, 0xbe, 0xf0);
    case UiColor::indigo:
      return QColor(0x58, 0x56, 0xd6);
    case UiColor::mint:
      return QColor(0x00, 0xc7, 0xbe);
  }
  return QColor(0x80, 0x80, 0x80);
}

}  // namespace quillor::app
