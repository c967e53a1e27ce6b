// The app's symbols: one table from the system symbol names its windows use
// ("gauge", "checkmark.circle.fill", ...) to the bundled SVG icons under
// app/ui/icons/ (Tabler Icons, MIT), and their drawing in any colour.
//
// QML draws a symbol with the SymbolItem type of the Quillor.Ui module
// (Symbol.qml wraps it with a size and a tint):
//   SymbolItem { name: "wifi"; color: "green"; width: 16; height: 16 }
// which paints the SVG straight into the scene. A name missing from the
// table draws nothing and gives a QML warning ("Unknown symbol"); add a row
// to the table (and its SVG to app/ui/icons/) for a new one.
//
// Thread-safe: the table is constant, and drawing uses only its arguments.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QString>
#include <QStringList>

class QPainter;

namespace quillor::app {

/// The resource path of the icon for `symbol` (":/quillor/icons/<file>.svg"),
/// empty when the table has no such symbol.
QString symbolResource(const QString& symbol);
/// Every symbol name the table maps, in table order.
QStringList knownSymbols();
/// `symbol` drawn into a transparent image of `size`, its strokes and fills
/// in `color`; a null image for an unknown symbol or an empty size.
QImage renderSymbol(const QString& symbol, QSize size, const QColor& color);
/// `symbol` drawn into `rect` of `painter` in `color`; false for an unknown
/// symbol.
bool paintSymbol(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color);

/// A symbol as a Qt Quick item, drawn to its size in its colour.
class SymbolItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit SymbolItem(QQuickItem* parent = nullptr);
  const QString& name() const { return name_; }
  void setName(const QString& name);
  const QColor& color() const { return color_; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colorChanged();

 private:
  QString name_;
  QColor color_ = Qt::black;
};

}  // namespace quillor::app
