#include "app/ui/pairing_window.h"

#include <QQuickItem>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "app/ui/pairing_view_model.h"

namespace quillor::app {

namespace {
constexpr int kWidth = 500;
constexpr int kHeight = 600;

// Where a window of `size` with `frame` goes on `room` (its screen's free
// area), as near `wanted` (the top-left corner of its content) as it can.
QPoint placedWithin(const QRect& room, const QMargins& frame, const QSize& size, QPoint wanted) {
  // The frame's top-left corner may go from the room's top-left corner to
  // where the frame's far edges meet the room's; a window too big for the
  // room keeps its title bar and left edge on it.
  const int minX = room.left() + frame.left(), minY = room.top() + frame.top();
  const int maxX = room.right() + 1 - frame.right() - size.width();
  const int maxY = room.bottom() + 1 - frame.bottom() - size.height();
  wanted.setX(std::clamp(wanted.x(), minX, std::max(minX, maxX)));
  wanted.setY(std::clamp(wanted.y(), minY, std::max(minY, maxY)));
  return wanted;
}

}  // namespace

PairingWindow::PairingWindow(PairingViewModel& model, QWindow* owner) : model_(model) {
  setTitle(QStringLiteral("Pair New Phone"));
  resize(kWidth, kHeight);
  if (owner != nullptr) {
    setTransientParent(owner);
    setFlags(Qt::Dialog);
    setModality(Qt::WindowModal);
  }
  load(QStringLiteral("PairingView.qml"),
       {{QStringLiteral("viewModel"), QVariant::fromValue(&model_)}});
  connect(&model_, &PairingViewModel::dismissRequested, this, &QWindow::hide);
  if (QQuickItem* root = rootObject()) {
    connect(root, &QQuickItem::implicitHeightChanged, this, &PairingWindow::fitContent);
  }
}

void PairingWindow::fitContent() {
  const QQuickItem* root = rootObject();
  if (root == nullptr) return;
  int h = std::max(kHeight, static_cast<int>(std::ceil(root->implicitHeight())));
  const QScreen* s = screen();
  // Never taller than the screen leaves room for with the title bar: the
  // view's middle scrolls instead.
  const QMargins frame = frameMargins();
  if (s != nullptr) h = std::min(h, s->availableGeometry().height() - frame.top() - frame.bottom());
  if (h != height()) resize(kWidth, h);
  // Grown downwards, or framed only now: moved as far as the screen needs.
  if (s != nullptr && isVisible()) {
    const QPoint at = placedWithin(s->availableGeometry(), frame, size(), position());
    if (at != position()) setPosition(at);
  }
}

void PairingWindow::centreOverOwner() {
  const QWindow* owner = transientParent();
  if (owner == nullptr) return;
  const QRect over = owner->frameGeometry();
  QPoint topLeft = over.center() - QPoint(width() / 2, height() / 2);
  // Whole on the owner's screen where it fits, its title bar never above it.
  if (const QScreen* screen = owner->screen()) {
    topLeft = placedWithin(screen->availableGeometry(), frameMargins(), size(), topLeft);
  }
  setPosition(topLeft);
}

void PairingWindow::exposeEvent(QExposeEvent* event) {
  UiView::exposeEvent(event);
  // The window manager's frame is known once the window is on screen.
  if (isExposed() && !fitted_) {
    fitted_ = true;
    fitContent();
  }
}

void PairingWindow::showEvent(QShowEvent* event) {
  // Placed before the window is mapped, so that it never shows elsewhere.
  if (!shown_) centreOverOwner();
  fitted_ = false;
  UiView::showEvent(event);
  if (shown_) return;
  shown_ = true;
  model_.appear();
}

void PairingWindow::hideEvent(QHideEvent* event) {
  UiView::hideEvent(event);
  if (!shown_) return;
  shown_ = false;
  model_.disappear();
}

}  // namespace quillor::app
