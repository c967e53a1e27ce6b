/*
 * Finds the narrowest width at which a text still wraps into as few lines as at the widest allowed
 * width. wrappedLineCount counts lines with QTextLayout, one newline-separated paragraph at a
 * time, and balancedTextWidth binary-searches whole-pixel widths, calling it at each step.
 */
#include "app/ui/text_fit.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace quillor::app {

int wrappedLineCount(const QString& text, const QFont& font, qreal width) {
  int lines = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++lines;
    }
    layout.endLayout();
  }
  return lines;
}

// The widest paragraph's single-line advance is the natural width. Example: natural 300 px with
// maxWidth 200 takes 2 lines, so the search runs over 150..200 for the smallest width still giving
// 2 lines.
qreal balancedTextWidth(const QString& text, const QFont& font, qreal maxWidth) {
  if (text.isEmpty() || maxWidth <= 0) return 0;
  qreal natural = 0;
  const QFontMetricsF metrics(font);
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    natural = std::max(natural, metrics.horizontalAdvance(paragraph));
  }
  if (natural <= maxWidth) return std::ceil(natural);
  const int lines = wrappedLineCount(text, font, maxWidth);
  // The narrowest whole-pixel width that keeps that many lines.
  int low = int(std::floor(natural / lines));
  int high = int(std::ceil(maxWidth));
  // The line count never falls as the width grows, so a binary search applies; high always stays a
  // width that gives no more lines than maxWidth.
  while (low < high) {
    const int mid = (low + high) / 2;
    if (wrappedLineCount(text, font, mid) <= lines) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // A pixel to spare, so that the view's own layout wraps the same way.
  return std::min<qreal>(high + 1, maxWidth);
}

}  // namespace quillor::app
