/*
 * Maps symbol names to bundled SVG resources through one constant table and draws those SVGs in a
 * chosen colour. symbolResource is a linear scan of the table, and every other function starts
 * from it. paintSymbol reads the SVG, writes the colour in place of currentColor and renders it.
 * renderSymbol wraps that drawing in a transparent image, and SymbolItem calls paintSymbol from
 * its paint over a centred square.
 */
#include "app/ui/icons.h"

#include <QFile>
#include <QPainter>
#include <QQmlInfo>
#include <QSvgRenderer>
#include <algorithm>

namespace quillor::app {
namespace {

struct SymbolEntry {
  const char* symbol;  // the system symbol name the views use
  const char* file;    // under :/quillor/icons/, without ".svg"
};

// The one table of symbols. Keep the SVG files of app/ui/icons/ in step.
constexpr SymbolEntry kSymbols[] = {
    {"gauge", "gauge"},
    {"checklist.checked", "list-check"},
    {"gearshape.2", "settings-2"},
    {"gear", "settings"},
    {"wifi", "wifi"},
    {"wifi.slash", "wifi-off"},
    {"candybarphone", "brand-android"},
    {"iphone", "device-mobile"},
    {"checkmark.circle.fill", "circle-check-filled"},
    {"checkmark.circle", "circle-check"},
    {"camera", "camera"},
    {"plus", "plus"},
    {"trash", "trash"},
    {"arrow.clockwise", "rotate-clockwise"},
    {"arrow.counterclockwise", "rotate"},
    {"magnifyingglass", "search"},
    {"checklist", "checklist"},
    {"circle", "circle"},
    {"calendar", "calendar"},
    {"repeat", "repeat"},
    {"note.text", "notes"},
    {"xmark", "x"},
    {"chevron.up", "chevron-up"},
    {"chevron.down", "chevron-down"},
    {"doc.on.doc", "copy"},
    {"chevron.right", "chevron-right"},
    {"chevron.up.circle.fill", "circle-chevron-up-filled"},
    {"chevron.down.circle", "circle-chevron-down"},
    {"circle.dashed", "circle-dashed"},
    {"wand.and.stars", "wand"},
    {"terminal", "terminal-2"},
    {"sparkle", "sparkles"},
    {"doc.on.clipboard", "clipboard-copy"},
    {"doc.text", "file-text"},
    {"clock", "clock"},
    // Not a system symbol: the arc that Spinner.qml turns.
    {"progress.arc", "loader-2"},
};

}  // namespace

QString symbolResource(const QString& symbol) {
  // This is a first-match scan, so if a symbol name appeared twice, the earlier row would win.
  for (const SymbolEntry& e : kSymbols) {
    if (symbol == QLatin1String(e.symbol)) {
      // For example, "gearshape.2" gives ":/quillor/icons/settings-2.svg".
      return QStringLiteral(":/quillor/icons/%1.svg").arg(QLatin1String(e.file));
    }
  }
  return {};
}

QStringList knownSymbols() {
  QStringList names;
  for (const SymbolEntry& e : kSymbols) names << QLatin1String(e.symbol);
  return names;
}

bool paintSymbol(QPainter& painter, const QRectF& rect, const QString& symbol,
                 const QColor& color) {
  const QString path = symbolResource(symbol);
  // An unknown symbol returns before the painter is touched.
  if (path.isEmpty()) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // The icons draw in "currentColor"; the colour goes in as an opaque name
  // with its alpha applied to the whole drawing.
  QByteArray svg = file.readAll();
  // HexRgb drops the alpha. A half-transparent red goes in as "#ff0000", and its 0.5 alpha
  // multiplies the opacity below.
  svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return false;
  // Saving and restoring keeps the opacity and render hint from leaking into the caller's later
  // painting on the same painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(painter.opacity() * color.alphaF());
  renderer.render(&painter, rect);
  painter.restore();
  return true;
}

QImage renderSymbol(const QString& symbol, QSize size, const QColor& color) {
  // Both checks come before any image is allocated; a zero width or height gives a null image.
  if (symbolResource(symbol).isEmpty() || size.isEmpty()) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage's pixels are not initialised, so the image must be filled before drawing.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  const bool drawn = paintSymbol(painter, QRectF(QPointF(0, 0), QSizeF(size)), symbol, color);
  // The painter is ended before the image is returned or copied.
  painter.end();
  // A missing file or an invalid SVG gives a null image rather than a blank transparent one.
  return drawn ? image : QImage();
}

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void SymbolItem::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  // An empty name is allowed without a warning; it just draws nothing.
  if (!name_.isEmpty() && symbolResource(name_).isEmpty()) {
    // A QML warning: the window tests fail on it.
    qmlWarning(this) << "Unknown symbol " << name_;
  }
  update();
  emit nameChanged();
}

void SymbolItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  emit colorChanged();
}

void SymbolItem::paint(QPainter* painter) {
  // The icon is drawn in a square of the smaller side, centred. For example, a 40×20 item draws a
  // 20×20 icon at x 10, y 0.
  const qreal side = std::min(width(), height());
  if (name_.isEmpty() || side <= 0) return;
  const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
  paintSymbol(*painter, square, name_, color_);
}

}  // namespace quillor::app
