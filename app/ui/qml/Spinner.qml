// A busy indicator: an arc that turns for as long as it is visible.
import QtQuick
import Quillor.Ui

SymbolItem {
    id: spinner
    property int size: 16
    property color tint: UiColors.secondary

    name: "progress.arc"
    color: tint
    implicitWidth: size
    implicitHeight: size

    NumberAnimation on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: spinner.visible
    }
}
