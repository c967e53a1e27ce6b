// The app's symbols: one table from the system symbol names its windows use
// ("gauge", "checkmark.circle.fill", ...) to the bundled SVG icons under
// app/ui/icons/ (Tabler Icons, MIT), and their drawing in any colour.
//
// QML draws a symbol with the SymbolItem type of the "Quillor.Ui" module:
//   SymbolItem { name: "wifi"; color: "green"; width: 16; height: 16 }
// which paints the SVG straight into the scene, or, where a control wants an
// image source (Button's icon.source), through the "symbols" image provider:
//   icon.source: Icons.source("wifi", "green")
// where `Icons` is the context object that installIcons publishes. A name
// missing from the table draws nothing and logs one "[ui] Unknown symbol"
// line; add a row to the table (and its SVG to the resources) for a new one.
//
// Thread-safe: the table is constant, and drawing uses only its arguments
// (the image provider is called on QML's loader threads).
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QSize>
#include <QString>
#include <QStringList>

class QPainter;
class QQmlEngine;

namespace quillor::app {

/// The resource path of the icon for `symbol` (":/quillor/icons/<file>.svg"),
/// empty when the table has no such symbol.
QString symbolResource(const QString& symbol);
/// Every symbol name the table maps, in table order.
QStringList knownSymbols();
/// `symbol` drawn into a transparent image of `size`, its strokes and fills
/// in `color`; a null image for an unknown symbol or an empty size.
QImage renderSymbol(const QString& symbol, QSize size, const QColor& color);
/// The QML image source for `symbol` in `color`:
/// "image://symbols/<symbol>/<aarrggbb>".
QString symbolSource(const QString& symbol, const QColor& color);

/// The QML face of the table, published to QML as `Icons`.
class Icons : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  /// symbolSource(symbol, color); `color` is any colour QML gives.
  Q_INVOKABLE QString source(const QString& symbol, const QColor& color) const;
};

/// `symbol` drawn into `rect` of `painter` in `color`; false for an unknown
/// symbol.
bool paintSymbol(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color);

/// A symbol as a Qt Quick item, drawn to its size in its colour.
class SymbolItem : public QQuickPaintedItem {
  Q_OBJECT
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

/// Adds the "symbols" image provider to `engine` and publishes an Icons
/// object as the context property `Icons` of its root context.
void installIcons(QQmlEngine& engine);

}  // namespace quillor::app
