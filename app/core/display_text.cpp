#include "app/core/display_text.h"

#include <QChar>
#include <QStringView>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <vector>

#include "base/text_format.h"

namespace quillor::app {
namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;
constexpr char16_t kPopDirectionalFormatting = 0x202C;

// Calls `f(c, begin, end)` for each code point `c` of `text`, which spans
// [begin, end) of it. A lone surrogate is a code point of its own.
template <class F>
void forEachCodePoint(QStringView text, F&& f) {
  for (qsizetype i = 0; i < text.size();) {
    char32_t c = text[i].unicode();
    qsizetype n = 1;
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      n = 2;
    }
    f(c, i, i + n);
    i += n;
  }
}

bool isDirectionControl(QChar::Direction d) {
  switch (d) {
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI:
      return true;
    default:
      return false;
  }
}

// Whether a character can change how the characters around it are ordered:
// a right-to-left letter or digit (the marks RLM and ALM are such letters)
// or a direction control.
bool movesOthers(char32_t c) {
  const QChar::Direction d = QChar::direction(c);
  return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN || isDirectionControl(d);
}

// Whether a character ends a line where it is shown: a paragraph separator
// of the bidirectional algorithm (LF, CR, U+001C-U+001E, NEL, U+2029) or the
// line separator U+2028. Each starts the order of its line anew.
bool endsLine(char32_t c) { return c == 0x2028 || QChar::direction(c) == QChar::DirB; }

// What draws nothing: white space, controls, format characters and the
// few letters and marks that are blank by design.
bool drawsNothing(char32_t c) {
  if (QChar::isSpace(c)) return true;
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x034F:  // combining grapheme joiner
    case 0x115F:  // Hangul choseong filler
    case 0x1160:  // Hangul jungseong filler
    case 0x17B4:  // Khmer inherent vowels
    case 0x17B5:
    case 0x2800:  // braille pattern blank
    case 0x3164:  // Hangul filler
    case 0xFFA0:  // halfwidth Hangul filler
      return true;
    default:
      break;
  }
  return (c >= 0x180B && c <= 0x180F) ||  // Mongolian variation selectors
         (c >= 0xFE00 && c <= 0xFE0F) ||  // variation selectors
         (c >= 0xE0100 && c <= 0xE01EF);  // variation selectors supplement
}

// One line wrapped in FSI … PDI, its own controls balanced: a PDF or PDI
// that closes nothing the line opened is dropped (a PDI would otherwise
// close the wrapping isolate early), and what the line leaves open is closed
// before the wrapping PDI, so that the PDI closes the wrapping isolate.
QString isolatedLine(QStringView line) {
  QString out;
  out.reserve(line.size() + 8);
  out += QChar(kFirstStrongIsolate);
  std::vector<bool> open;  // what the line opened, innermost last: isolate or not
  forEachCodePoint(line, [&](char32_t c, qsizetype begin, qsizetype end) {
    switch (QChar::direction(c)) {
      case QChar::DirLRE:
      case QChar::DirLRO:
      case QChar::DirRLE:
      case QChar::DirRLO:
        open.push_back(false);
        break;
      case QChar::DirLRI:
      case QChar::DirRLI:
      case QChar::DirFSI:
        open.push_back(true);
        break;
      case QChar::DirPDF:
        // Closes an embedding or override opened since the last isolate.
        if (open.empty() || open.back()) return;
        open.pop_back();
        break;
      case QChar::DirPDI: {
        // Closes the last isolate and whatever was opened inside it.
        const auto isolate = std::find(open.rbegin(), open.rend(), true);
        if (isolate == open.rend()) return;
        open.erase(std::prev(isolate.base()), open.end());
        break;
      }
      default:
        break;
    }
    out += line.sliced(begin, end - begin);
  });
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    out += QChar(*it ? kPopDirectionalIsolate : kPopDirectionalFormatting);
  }
  out += QChar(kPopDirectionalIsolate);
  return out;
}

bool anyMovesOthers(QStringView text) {
  bool found = false;
  forEachCodePoint(text,
                   [&](char32_t c, qsizetype, qsizetype) { found = found || movesOthers(c); });
  return found;
}

// Characters of `text` as a reader counts them.
int readableLength(const QString& text) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int chars = 0;
  while (graphemes.toNextBoundary() >= 0) ++chars;
  return chars;
}

// readableExcerpt before it is isolated.
QString excerpt(const QString& text, int maxChars, int maxLines) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int chars = 0, lines = 1;
  qsizetype end = 0;  // the end of the last character kept
  while (end < text.size()) {
    graphemes.setPosition(end);
    qsizetype next = graphemes.toNextBoundary();
    if (next < 0) next = text.size();
    // "\r\n" is one character that ends a line.
    bool breaksLine = false;
    forEachCodePoint(
        QStringView(text).sliced(end, next - end),
        [&](char32_t c, qsizetype, qsizetype) { breaksLine = breaksLine || endsLine(c); });
    if ((breaksLine && ++lines > maxLines) || ++chars > maxChars) break;
    end = next;
  }
  if (end >= text.size()) return text;
  QString cut = text.left(end);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QChar(0x2026);
}

}  // namespace

QString isolatedText(const QString& text) {
  if (!anyMovesOthers(text)) return text;
  QString out;
  out.reserve(text.size() + 8);
  qsizetype lineStart = 0;
  const auto endLine = [&](qsizetype at) {
    const QStringView line = QStringView(text).sliced(lineStart, at - lineStart);
    if (anyMovesOthers(line)) {
      out += isolatedLine(line);
    } else {
      out += line;
    }
  };
  forEachCodePoint(text, [&](char32_t c, qsizetype begin, qsizetype end) {
    if (!endsLine(c)) return;
    endLine(begin);
    out += QStringView(text).sliced(begin, end - begin);
    lineStart = end;
  });
  endLine(text.size());
  return out;
}

QString withoutBidiControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](char32_t c, qsizetype begin, qsizetype end) {
    if (isDirectionControl(QChar::direction(c))) return;
    if (c == 0x200E || c == 0x200F || c == 0x061C) return;  // LRM, RLM, ALM
    out += QStringView(text).sliced(begin, end - begin);
  });
  return out;
}

bool isBlankText(const QString& text) {
  bool blank = true;
  forEachCodePoint(text,
                   [&](char32_t c, qsizetype, qsizetype) { blank = blank && drawsNothing(c); });
  return blank;
}

QString readableExcerpt(const QString& text, int maxChars, int maxLines) {
  return isolatedText(excerpt(text, maxChars, maxLines));
}

QString readableName(const QString& text) {
  if (isBlankText(text)) return {};
  return readableExcerpt(text, kReadableMessageChars, 1);
}

QString readablePath(const QString& path) {
  QStringList names = path.split(u'/');
  for (QString& name : names) {
    name = QString::fromStdString(quillor::logSafe(name.toStdString()));
    if (!isBlankText(name)) name = readableName(name);
  }
  return names.join(u'/');
}

QString readablePhoneName(const QString& name) {
  const QString shown = readableName(name);
  return shown.isEmpty() ? unnamedPhoneName() : shown;
}

QString readableJoin(const QStringList& parts, const QString& separator, int maxChars) {
  QStringList shown;
  std::vector<int> lengths;
  for (const QString& part : parts) {
    if (isBlankText(part)) continue;
    shown << excerpt(part, maxChars, 1);
    lengths.push_back(readableLength(shown.back()));
  }
  // What each long part may keep: the shortest take what they need, and
  // those longer than an equal share of what is left share it.
  std::vector<int> ascending = lengths;
  std::sort(ascending.begin(), ascending.end());
  int left = maxChars;
  int share = INT_MAX;
  for (size_t i = 0; i < ascending.size(); ++i) {
    const int equal = left / int(ascending.size() - i);
    if (ascending[i] > equal) {
      share = equal;
      break;
    }
    left -= ascending[i];
  }
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (lengths[size_t(i)] > share) shown[i] = excerpt(shown[i], share, 1);
    shown[i] = isolatedText(shown[i]);
  }
  return shown.join(separator);
}

QString readableAddresses(const QStringList& addresses) {
  QStringList plain;
  plain.reserve(addresses.size());
  for (const QString& address : addresses) plain << withoutBidiControls(address);
  return readableJoin(plain, QStringLiteral(" · "));
}

}  // namespace quillor::app
