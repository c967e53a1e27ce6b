// The pairing sheet's window: PairingView.qml over a PairingViewModel,
// 500 × 600, titled "Pair New Phone"; taller while its content needs more
// (a long error message beside the found phone), so that its margins hold,
// but never taller than its screen's free area with the window's frame:
// beyond that the view's middle scrolls, and the frame (title bar) and the
// buttons stay on the screen. Given an owner window, it is a modal
// dialog of that window (transient parent, window modality) placed centred
// over it and kept within its screen. Showing it makes the view-model
// appear; hiding or closing it makes it disappear; the view-model's dismiss
// request hides it.
#pragma once

#include "app/ui/ui_view.h"

namespace quillor::app {

class PairingViewModel;

class PairingWindow : public UiView {
  Q_OBJECT

 public:
  /// `model` must outlive the window; so must `owner`, when given.
  explicit PairingWindow(PairingViewModel& model, QWindow* owner = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void exposeEvent(QExposeEvent* event) override;

 private:
  void centreOverOwner();
  /// 600 high, or as high as the content asks, within the screen; moved
  /// so that its frame lies on the screen.
  void fitContent();

  PairingViewModel& model_;
  bool shown_ = false;
  bool fitted_ = false;  // fitted since it was last shown and framed
};

}  // namespace quillor::app
