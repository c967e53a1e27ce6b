// The magnifying glass and a plain text field on a rounded control background.
import QtQuick
import QtQuick.Controls.Fusion
import Quillor.Ui

Rectangle {
    property alias text: field.text
    property alias placeholderText: field.placeholderText

    implicitHeight: field.implicitHeight + 4
    radius: 6
    color: UiColors.controlBackground
    border.color: UiColors.separator

    Symbol {
        id: glass
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        name: "magnifyingglass"
        size: 11
        tint: UiColors.secondary
    }
    TextField {
        id: field
        anchors.left: glass.right
        anchors.leftMargin: 4
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 12
        background: Item {}
        leftPadding: 0
        rightPadding: 0
    }
}
