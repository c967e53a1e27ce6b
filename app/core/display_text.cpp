#include "app/core/display_text.h"

#include <QStringView>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <vector>

namespace quillor::app {
namespace {

// Characters of `text` as a reader counts them.
int readableLength(const QString& text) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int chars = 0;
  while (graphemes.toNextBoundary() >= 0) ++chars;
  return chars;
}

}  // namespace

QString readableExcerpt(const QString& text, int maxChars, int maxLines) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int chars = 0, lines = 1;
  qsizetype end = 0;  // the end of the last character kept
  while (end < text.size()) {
    graphemes.setPosition(end);
    qsizetype next = graphemes.toNextBoundary();
    if (next < 0) next = text.size();
    // "\r\n" is one character that ends a line.
    const bool endsLine = QStringView(text).sliced(end, next - end).contains(u'\n');
    if ((endsLine && ++lines > maxLines) || ++chars > maxChars) break;
    end = next;
  }
  if (end >= text.size()) return text;
  QString cut = text.left(end);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QChar(0x2026);
}

QString readableJoin(const QStringList& parts, const QString& separator, int maxChars) {
  QStringList shown;
  std::vector<int> lengths;
  for (const QString& part : parts) {
    shown << readableExcerpt(part, maxChars, 1);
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
    if (lengths[size_t(i)] > share) shown[i] = readableExcerpt(shown[i], share, 1);
  }
  return shown.join(separator);
}

}  // namespace quillor::app
