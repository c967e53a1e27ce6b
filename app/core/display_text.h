// Texts that come from outside the app (a phone's message, a name it gives,
// a file's contents or path) shown in its windows and menus: cut to a length
// that still reads, and isolated, so that no direction control or
// right-to-left letter in one text changes how the texts beside it read.
// That is what a tooltip shows whole; a one-line view cuts it again to the
// width it has, so that no peer can make a line, a menu or a sheet outgrow
// the screen. A name that is blank (nothing but white space and invisible
// characters) is shown as missing. The full text stays where it came from
// (the log, the config file); only what is shown changes.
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

/// `text` made safe to show among other texts on a line: each of its lines
/// that holds a right-to-left character (Hebrew, Arabic, their digits, a
/// right-to-left mark) or a direction control (embeddings, overrides,
/// isolates) is wrapped in FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE,
/// its own controls balanced first (a closing one that closes nothing of its
/// own is dropped, what it leaves open is closed at the line's end). Inside
/// it the text reads as its own characters say; outside it counts as one
/// neutral character, so the texts around it keep their order and direction.
/// A line of left-to-right characters only stays as it is, so that copying
/// an ordinary name or address gives no invisible characters.
QString isolatedText(const QString& text);

/// `text` without its direction controls and marks: for an address, a host
/// name or a URL, which cannot need them.
QString withoutBidiControls(const QString& text);

/// Whether `text` shows nothing: empty, or only white space (spaces, tabs,
/// the other Unicode blanks), control characters and invisible characters
/// (zero-width spaces, joiners, direction marks and controls, fillers).
bool isBlankText(const QString& text);

/// `text` when it has at most `maxChars` characters (as a reader counts
/// them: an accented letter, an emoji or a flag is one) on at most
/// `maxLines` lines; otherwise its beginning within both bounds, without
/// trailing blanks, followed by "…". A character is never split. Then
/// isolated (isolatedText).
QString readableExcerpt(const QString& text, int maxChars = kReadableMessageChars,
                        int maxLines = kReadableMessageLines);

/// A name from outside (a phone's name, its model, its system, a path)
/// shown on one line: readableExcerpt on one line of at most
/// kReadableMessageChars; empty when the text is blank (isBlankText), which
/// counts as missing. The view cuts it again to the width it has and shows
/// this whole in a tooltip.
QString readableName(const QString& text);

/// An address, a host name or a URL from outside on one line: readableName
/// of it without its direction controls and marks (withoutBidiControls).
inline QString readableAddress(const QString& text) {
  return readableName(withoutBidiControls(text));
}

/// A file's path from outside (a folder's name may hold anything) on one
/// line, its characters in their stored order: in each of its names, what a
/// log line escapes (direction controls and marks, line breaks and other
/// controls) is shown as the log writes it ("\u202e", "\n"), so that no
/// name turns its own letters around or ends the line; then each name is
/// readableName on its own between the "/", so that a right-to-left name
/// turns none of the others. The path itself is not changed.
QString readablePath(const QString& path);

/// What the app calls a phone whose name is missing or blank.
inline QString unnamedPhoneName() { return QStringLiteral("Phone"); }

/// A phone's name as shown: readableName, or unnamedPhoneName() when it is
/// blank. The stored name is not changed.
QString readablePhoneName(const QString& name);

/// `parts` (a phone's addresses, say) on one line, joined with
/// `separator`, within `maxChars` characters besides the separators: the
/// short ones whole, the long ones cut on their own to equal shares of what
/// the short ones leave, so that one long part hides none of the others.
/// Each part isolated on its own (isolatedText); blank parts are left out.
QString readableJoin(const QStringList& parts, const QString& separator,
                     int maxChars = kReadableMessageChars);

/// A phone's addresses on one line, joined with " · ": readableJoin of them
/// without their direction controls and marks.
QString readableAddresses(const QStringList& addresses);

}  // namespace quillor::app
