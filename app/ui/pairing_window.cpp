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
  if (s != nullptr) h = std::min(h, std::max(kHeight, s->availableGeometry().height()));
  if (h == height()) return;
  resize(kWidth, h);
  // Grown downwards: moved up as far as the screen needs.
  if (s != nullptr && isVisible()) {
    const QRect room = s->availableGeometry();
    if (y() + h > room.bottom() + 1) setY(std::max(room.top(), room.bottom() + 1 - h));
  }
}

void PairingWindow::centreOverOwner() {
  const QWindow* owner = transientParent();
  if (owner == nullptr) return;
  const QRect over = owner->frameGeometry();
  QPoint topLeft = over.center() - QPoint(width() / 2, height() / 2);
  // Whole on the owner's screen where it fits, its title bar never above it.
  if (const QScreen* screen = owner->screen()) {
    const QRect room = screen->availableGeometry();
    topLeft.setX(
        std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() - width())));
    topLeft.setY(
        std::clamp(topLeft.y(), room.top(), std::max(room.top(), room.bottom() - height())));
  }
  setPosition(topLeft);
}

void PairingWindow::showEvent(QShowEvent* event) {
  // Placed before the window is mapped, so that it never shows elsewhere.
  if (!shown_) centreOverOwner();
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
