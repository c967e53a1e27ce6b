// A row laid out as a RowLayout lays out its items, inside another layout,
// that is laid out again whenever what it holds changes. A RowLayout placed
// straight in another layout is laid out again only when that layout gives
// it a new size: when the window's new size comes after a change of its
// texts and before the next frame, it keeps the places it gave its items
// for the texts before (a headline cut to the width of the one it
// replaced). This one sits in an item of its own, and so lays itself out.
import QtQuick
import QtQuick.Layouts

Item {
    default property alias content: row.data
    property alias spacing: row.spacing

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        anchors.fill: parent
    }
}
