#include "app/core/display_text.h"

#include <QStringView>
#include <QTextBoundaryFinder>

namespace quillor::app {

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

}  // namespace quillor::app
