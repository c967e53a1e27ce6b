// A scrolling area whose vertical bar shows whenever its content is taller
// than the view, not only while it is being scrolled, so that a reader sees
// there is more below (the buttons of a small window, say), and never
// otherwise. It scrolls only up and down: its content takes its width.
import QtQuick
import QtQuick.Controls.Fusion

ScrollView {
    id: pane
    contentWidth: availableWidth
    ScrollBar.vertical.objectName: "verticalScrollBar"
    // Off while everything shows: a view that grows with its content is
    // taller than its window only for a moment, and a bar shown for that
    // moment would linger while it fades. (A part of a pixel is layout
    // rounding, not more content.)
    ScrollBar.vertical.policy: contentHeight > availableHeight + 1 ? ScrollBar.AlwaysOn
                                                                   : ScrollBar.AlwaysOff
    // Never shown, and so never in the way of a press on the content below
    // it (a row at the bottom of the view).
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
}
