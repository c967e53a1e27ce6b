#include "app/ui/palette.h"

namespace quillor::app {

QColor uiColor(UiColor c) {
  switch (c) {
    // Text. Secondary and tertiary text stay readable on the window's grey.
    case UiColor::primary:
      return QColor(0x1d, 0x1d, 0x1f);
    case UiColor::secondary:
      return QColor(0x6e, 0x6e, 0x73);
    case UiColor::tertiary:
      return QColor(0x8e, 0x8e, 0x93);
    // The named colours, a shade darker than the platform's where they
    // colour text (red, orange, green, blue), so that small text in them
    // reads on white and on the window's grey.
    case UiColor::red:
      return QColor(0xd9, 0x30, 0x25);
    case UiColor::orange:
      return QColor(0xd2, 0x6a, 0x00);
    case UiColor::yellow:
      return QColor(0xf2, 0xb7, 0x00);
    case UiColor::green:
      return QColor(0x24, 0x9a, 0x45);
    case UiColor::blue:
      return QColor(0x0a, 0x6c, 0xdf);
    case UiColor::purple:
      return QColor(0x9b, 0x4d, 0xca);
    case UiColor::pink:
      return QColor(0xe8, 0x33, 0x6a);
    case UiColor::brown:
      return QColor(0xa2, 0x84, 0x5e);
    case UiColor::gray:
      return QColor(0x8e, 0x8e, 0x93);
    case UiColor::cyan:
      return QColor(0x32, 0xad, 0xe6);
    case UiColor::indigo:
      return QColor(0x58, 0x56, 0xd6);
    case UiColor::mint:
      return QColor(0x00, 0xb3, 0xa6);
    // Surfaces and controls.
    case UiColor::accent:
      return uiColor(UiColor::blue);
    case UiColor::windowBackground:
      return QColor(0xec, 0xec, 0xee);
    case UiColor::controlBackground:
      return QColor(0xff, 0xff, 0xff);
    case UiColor::sectionBackground:
      return QColor(0xf2, 0xf2, 0xf5);
    case UiColor::alternateRow:
      return QColor(0xf6, 0xf6, 0xf8);
    case UiColor::selection:
      return QColor(0xd6, 0xe6, 0xfc);
    case UiColor::separator:
      return QColor(0xd8, 0xd8, 0xdd);
    case UiColor::controlBorder:
      return QColor(0xc4, 0xc4, 0xca);
    case UiColor::controlPressed:
      return QColor(0xe3, 0xe3, 0xe8);
    case UiColor::disabledFill:
      return QColor(0xf1, 0xf1, 0xf4);
    case UiColor::pill:
      return QColor(0xe3, 0xe3, 0xe8);
    case UiColor::dim:
      return QColor(0, 0, 0, 0x4d);
  }
  return QColor(0x6e, 0x6e, 0x73);
}

}  // namespace quillor::app
