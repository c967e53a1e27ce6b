// Widths for wrapped text that reads evenly: the narrowest width at which a
// text still takes as few lines as it does at the widest allowed, so that
// its lines come out about equally long instead of leaving one word alone
// on the last. QML reads it through the TextFit singleton of Quillor.Ui.
//
// Needs a QGuiApplication (fonts); thread-safe otherwise.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFont>
#include <QObject>
#include <QString>

namespace quillor::app {

/// The number of lines `text` takes in `font` wrapped at word boundaries
/// (anywhere, for a word longer than the line) at `width`.
int wrappedLineCount(const QString& text, const QFont& font, qreal width);
/// The balanced width, at most `maxWidth`; the one-line width when the text
/// fits on one line; 0 for no text.
qreal balancedTextWidth(const QString& text, const QFont& font, qreal maxWidth);

class TextFit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE qreal balancedWidth(const QString& text, const QFont& font, qreal maxWidth) const {
    return balancedTextWidth(text, font, maxWidth);
  }
};

}  // namespace quillor::app
