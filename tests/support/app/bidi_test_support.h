// Test helpers for texts of both directions: whether texts shown one after
// another on a line each read as they read alone, left to right in their
// order, as Qt lays them out (the line's direction taken from its text, as
// a Text item takes it), or in the order they are stored; and a table of
// hostile texts that try to turn their neighbours around. Needs a
// QGuiApplication (fonts).
#pragma once

#include <gtest/gtest.h>

#include <QFont>
#include <QGlyphRun>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

namespace quillor::testing {

/// Texts from a phone or a file that try to change how the texts beside
/// them read: overrides, embeddings and isolates left open or closed where
/// nothing was opened, direction marks, right-to-left scripts and their
/// digits, and a mix of them. None holds " · " or " at ", so that a test
/// can find its own words around them.
struct HostileText {
  const char* name;
  QString text;
};
inline void PrintTo(const HostileText& h, std::ostream* os) { *os << h.name; }
inline const std::vector<HostileText>& hostileTexts() {
  static const std::vector<HostileText> texts = {
      {"rlo-open", QString::fromUtf8("\u202E1.2.3.4")},
      {"lro-open", QString::fromUtf8("\u202Dphone")},
      {"rle-open", QString::fromUtf8("\u202BPixel 8")},
      {"pdf-stray", QString::fromUtf8("Pixel\u202C\u202C 8")},
      {"rli-open", QString::fromUtf8("\u2067Pixel 8")},
      {"pdi-stray-then-rlo", QString::fromUtf8("\u2069\u2069\u202EPixel 8")},
      {"rlm-alm", QString::fromUtf8("\u200F10.0.0.1\u061C")},
      {"hebrew", QString::fromUtf8("הטלפון של דנה")},
      {"arabic-digits", QString::fromUtf8("هاتف ١٢٣")},
      {"mixed", QString::fromUtf8("Pixel \u202Eolleh\u202C שלום 8 \u2067ab")},
  };
  return texts;
}

/// The text of hostileTexts() named `name`.
inline QString hostileText(const char* name) {
  for (const HostileText& h : hostileTexts()) {
    if (qstrcmp(h.name, name) == 0) return h.text;
  }
  ADD_FAILURE() << "no hostile text " << name;
  return {};
}

namespace bidi_detail {

// The left and right edge of what each character of `text` draws (its
// glyphs, a ligature's for each of its characters), laid out on one line,
// in logical order; a character that draws nothing (a control, a mark) gets
// an empty span (left > right).
inline std::vector<std::pair<qreal, qreal>> spans(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(Qt::LayoutDirectionAuto);
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  std::vector<std::pair<qreal, qreal>> out;
  for (int i = 0; i < text.size(); ++i) {
    QRectF drawn;
    for (const QGlyphRun& run : layout.glyphRuns(i, 1)) drawn = drawn.united(run.boundingRect());
    if (drawn.width() < 0.01) {
      out.emplace_back(std::numeric_limits<qreal>::max(), std::numeric_limits<qreal>::lowest());
    } else {
      out.emplace_back(drawn.left(), drawn.right());
    }
  }
  return out;
}

// The characters of `span` that draw, in the order they are drawn from
// left to right, as indexes from the span's start.
inline std::vector<int> drawnOrder(const std::vector<std::pair<qreal, qreal>>& all, int begin,
                                   int end) {
  std::vector<int> order;
  for (int i = begin; i < end; ++i) {
    if (all[size_t(i)].first <= all[size_t(i)].second) order.push_back(i - begin);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return all[size_t(begin + a)].first < all[size_t(begin + b)].first;
  });
  return order;
}

inline std::string shown(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c.category() == QChar::Other_Format || c.category() == QChar::Other_Control) {
      out += QStringLiteral("<U+%1>").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    } else {
      out += c;
    }
  }
  return out.toStdString();
}

}  // namespace bidi_detail

/// Whether `pieces`, shown one after another on one line, each read as they
/// read alone (their characters drawn in the same order), and lie left to
/// right in their order, none over the next: no piece changes how another
/// reads.
inline ::testing::AssertionResult readsAsWritten(const QStringList& pieces,
                                                 const QFont& font = QFont()) {
  const QString text = pieces.join(QString());
  const auto all = bidi_detail::spans(text, font);
  int begin = 0;
  qreal rightOfLast = std::numeric_limits<qreal>::lowest();
  for (qsizetype p = 0; p < pieces.size(); ++p) {
    const int end = begin + int(pieces[p].size());
    const auto alone = bidi_detail::spans(pieces[p], font);
    if (bidi_detail::drawnOrder(all, begin, end) !=
        bidi_detail::drawnOrder(alone, 0, int(alone.size()))) {
      return ::testing::AssertionFailure()
             << "\"" << bidi_detail::shown(pieces[p]) << "\" (piece " << p
             << ") reads otherwise in \"" << bidi_detail::shown(text) << "\"";
    }
    qreal left = std::numeric_limits<qreal>::max(), right = std::numeric_limits<qreal>::lowest();
    for (int i = begin; i < end; ++i) {
      left = std::min(left, all[size_t(i)].first);
      right = std::max(right, all[size_t(i)].second);
    }
    if (left <= right) {
      if (left < rightOfLast - 0.5) {
        return ::testing::AssertionFailure()
               << "\"" << bidi_detail::shown(pieces[p]) << "\" (piece " << p
               << ") is drawn before the piece ahead of it in \"" << bidi_detail::shown(text)
               << "\"";
      }
      rightOfLast = right;
    }
    begin = end;
  }
  return ::testing::AssertionSuccess();
}

/// Whether the characters of `text` that draw are drawn from left to right
/// in the order they are stored, on one line as Qt lays it out: for a text
/// of left-to-right letters whose direction controls must turn nothing.
inline ::testing::AssertionResult drawnInStoredOrder(const QString& text,
                                                     const QFont& font = QFont()) {
  const auto all = bidi_detail::spans(text, font);
  const std::vector<int> order = bidi_detail::drawnOrder(all, 0, int(all.size()));
  if (std::is_sorted(order.begin(), order.end())) return ::testing::AssertionSuccess();
  QString drawn;
  for (const int i : order) drawn += text[i];
  return ::testing::AssertionFailure()
         << "\"" << bidi_detail::shown(text) << "\" is drawn as \"" << drawn.toStdString() << "\"";
}

/// `text` cut before and after each of `ours` (the words the app puts
/// around texts from outside), found in this order from the left: the
/// pieces of readsAsWritten. Empty when one of them is not found.
inline QStringList piecesAround(const QString& text, const QStringList& ours) {
  QStringList pieces;
  qsizetype at = 0;
  for (const QString& word : ours) {
    const qsizetype found = text.indexOf(word, at);
    if (found < 0) return {};
    pieces << text.mid(at, found - at) << word;
    at = found + word.size();
  }
  pieces << text.mid(at);
  return pieces;
}

/// Whether `shown` (one text from outside as a view shows it) changes
/// nothing around it: between a word before it and numbers and a word after
/// it, all read as they do alone and in order.
inline ::testing::AssertionResult keepsItsNeighbours(const QString& shown,
                                                     const QFont& font = QFont()) {
  return readsAsWritten({QStringLiteral("on "), shown, QStringLiteral(" 1 2 done")}, font);
}

}  // namespace quillor::testing
