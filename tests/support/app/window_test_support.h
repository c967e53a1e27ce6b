// Test helpers of the windows' tests: screenshots kept under the build
// tree, the picture of one item, whether an item's picture changes from one
// frame to another (a busy indicator that turns), items found by name in
// the visual tree (Repeater rows and popups are visual children only), and
// whether a view is laid out at a size it was given.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QThread>
#include <functional>

namespace quillor::testing {

/// Runs the event loop for `ms`.
inline void pumpEventsFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

/// Whether `view` is laid out at `size`. After resize() the window reports
/// the new size at once, while it has only asked the display for it; its
/// root item takes the size when the display has made the change, which on
/// a busy machine can be after a frame or two. Wait for this, not for the
/// window's size, before measuring what the view lays out.
inline bool laidOutAt(const QQuickView& view, QSize size) {
  return view.size() == size && view.rootObject() != nullptr &&
         view.rootObject()->size() == QSizeF(size);
}

/// Saves what `window` shows as <dir>/<name>.png; the path. A window that
/// goes while it is being drawn (a sheet that closes itself) fails the test
/// instead of taking it down.
inline QString saveShot(QQuickWindow& window, const QString& dir, const QString& name) {
  const QPointer<QQuickWindow> alive(&window);
  pumpEventsFor(150);  // drawn
  if (alive.isNull()) {
    ADD_FAILURE() << name.toStdString() << ": the window went before its screenshot";
    return {};
  }
  QDir().mkpath(dir);
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  const QImage shot = window.grabWindow();
  EXPECT_FALSE(shot.isNull()) << name.toStdString();
  EXPECT_TRUE(shot.save(path)) << path.toStdString();
  return path;
}

/// The part of `window`'s picture where `item` sits (its place in its
/// parent, whatever its rotation).
inline QImage itemShot(QQuickWindow& window, const QQuickItem& item) {
  const QImage shot = window.grabWindow();
  const qreal dpr = shot.devicePixelRatio();
  const QRectF place(item.x(), item.y(), item.width(), item.height());
  const QRectF r = item.parentItem() != nullptr ? item.parentItem()->mapRectToScene(place) : place;
  return shot.copy(
      QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr).toAlignedRect());
}

/// Whether `item` draws something (a pixel unlike its corner's) and draws
/// it differently `ms` later: a busy indicator that visibly turns.
inline bool movesWithin(QQuickWindow& window, const QQuickItem& item, int ms = 150) {
  const QImage before = itemShot(window, item);
  pumpEventsFor(ms);
  const QImage after = itemShot(window, item);
  if (before.isNull() || before.size() != after.size()) return false;
  bool drawn = false;
  const QRgb corner = before.pixel(0, 0);
  for (int y = 0; y < before.height() && !drawn; ++y) {
    for (int x = 0; x < before.width() && !drawn; ++x) drawn = before.pixel(x, y) != corner;
  }
  return drawn && before != after;
}

/// The items under `root` named `name`, in tree order; only visible ones
/// (and only under visible parents) when `visibleOnly`.
inline QList<QQuickItem*> findItems(QQuickItem* root, const QString& name,
                                    bool visibleOnly = true) {
  QList<QQuickItem*> found;
  const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (visibleOnly && !item->isVisible()) return;
    if (item->objectName() == name) found << item;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  if (root != nullptr) walk(root);
  return found;
}

/// The first item under `root` named `name`, visible or not; null if none.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  const QList<QQuickItem*> found = findItems(root, name, /*visibleOnly=*/false);
  return found.isEmpty() ? nullptr : found.first();
}

/// Clicks the middle of `item` in `window`, then lets the click take
/// effect.
inline void clickItem(QQuickWindow& window, const QQuickItem& item) {
  const QPointF middle = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, {}, middle.toPoint());
  pumpEventsFor(50);
}

}  // namespace quillor::testing
