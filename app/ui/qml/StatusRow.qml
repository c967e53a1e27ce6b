// A label with a green "Running" or red "Down" dot.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

RowLayout {
    property string label
    property bool up
    spacing: 4
    Text { text: parent.label; color: UiColors.secondary; font.pixelSize: 11 }
    Item { Layout.fillWidth: true }
    Rectangle {
        implicitWidth: 8; implicitHeight: 8; radius: 4
        color: parent.up ? UiColors.green : UiColors.red
    }
    Text { text: parent.up ? "Running" : "Down"; color: UiColors.primary; font.pixelSize: 11 }
}
