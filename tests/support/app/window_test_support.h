// Test helpers of the windows' tests: screenshots kept under the build
// tree, the picture of one item, whether an item's picture changes from one
// frame to another within a peer's wait (a busy indicator that turns),
// items found by name in the visual tree (Repeater rows and popups are
// visual children only), and whether a view is laid out at a size it was
// given.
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

#include "tests/support/app/app_test_support.h"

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

/// Whether `item` draws something (a pixel unlike its corner's) and, while
/// it stays visible, draws it differently at two moments within `ms`: a
/// busy indicator that visibly turns. It looks again until the render loop
/// has drawn a new frame of it, however long a busy machine takes for that
/// within `ms`; the state that shows the item must last that long.
inline ::testing::AssertionResult movesWithin(QQuickWindow& window, const QQuickItem& item,
                                              int ms = kPeerWaitMs) {
  const auto drawsSomething = [](const QImage& shot) {
    if (shot.isNull()) return false;
    const QRgb corner = shot.pixel(0, 0);
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        if (shot.pixel(x, y) != corner) return true;
      }
    }
    return false;
  };
  QElapsedTimer t;
  t.start();
  QImage first;
  for (;;) {
    if (!item.isVisible()) {
      return ::testing::AssertionFailure()
             << "hidden after " << t.elapsed() << " ms, before it was seen to move";
    }
    const QImage shot = itemShot(window, item);
    if (drawsSomething(shot)) {
      if (first.isNull() || shot.size() != first.size()) {
        first = shot;
      } else if (shot != first) {
        return ::testing::AssertionSuccess();
      }
    }
    if (t.elapsed() > ms) {
      return ::testing::AssertionFailure()
             << (first.isNull() ? "drew nothing" : "drew the same") << " for " << ms << " ms";
    }
    pumpEventsFor(20);
  }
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
