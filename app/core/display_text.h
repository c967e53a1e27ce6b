// Texts that come from outside the app (a phone's message, a name it gives,
// a file's contents or path) shown in its windows and menus: cut to a length
// that still reads. That is what a tooltip shows whole; a one-line view cuts
// it again to the width it has, so that no peer can make a line, a menu or
// a sheet outgrow the screen. The full text stays where it came from (the
// log, the config file); only what is shown is cut.
//
// Needs no application object; thread-safe.
#pragma once

#include <QString>
#include <QStringList>

namespace quillor::app {

/// Characters of a message from outside shown in a window: about five
/// lines at a sheet's width.
inline constexpr int kReadableMessageChars = 300;
/// Lines of such a message; further line breaks end it.
inline constexpr int kReadableMessageLines = 6;

/// `text` when it has at most `maxChars` characters (as a reader counts
/// them: an accented letter, an emoji or a flag is one) on at most
/// `maxLines` lines; otherwise its beginning within both bounds, without
/// trailing blanks, followed by "…". A character is never split.
QString readableExcerpt(const QString& text, int maxChars = kReadableMessageChars,
                        int maxLines = kReadableMessageLines);

/// A name or an address from outside (a phone's name, its model, a URL)
/// shown on one line: readableExcerpt on one line of at most
/// kReadableMessageChars. The view cuts it again to the width it has and
/// shows this whole in a tooltip.
inline QString readableName(const QString& text) {
  return readableExcerpt(text, kReadableMessageChars, 1);
}

/// `parts` (a phone's addresses, say) on one line, joined with
/// `separator`, within `maxChars` characters besides the separators: the
/// short ones whole, the long ones cut on their own to equal shares of what
/// the short ones leave, so that one long part hides none of the others.
QString readableJoin(const QStringList& parts, const QString& separator,
                     int maxChars = kReadableMessageChars);

}  // namespace quillor::app
