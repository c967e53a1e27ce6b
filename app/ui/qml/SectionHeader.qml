// A list section's header line.
import QtQuick
import Quillor.Ui

Rectangle {
    property alias text: label.text
    width: parent ? parent.width : 0
    height: visible ? label.implicitHeight + 6 : 0
    color: UiColors.sectionBackground
    Text {
        id: label
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 11
        font.bold: true
        color: UiColors.secondary
    }
}
