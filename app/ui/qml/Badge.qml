// A small capsule of bold caption text on its colour at 15 % opacity.
import QtQuick
import Quillor.Ui

Rectangle {
    property string text
    property color tint: UiColors.secondary

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    radius: 4
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)

    Text {
        id: label
        anchors.centerIn: parent
        text: parent.text
        color: parent.tint
        font.pixelSize: 10
        font.bold: true
    }
}
