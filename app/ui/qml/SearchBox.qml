// The magnifying glass and a plain text field on a rounded control
// background. It shows `text` and reports each edit with edited(text).
import QtQuick
import Quillor.Ui

Rectangle {
    id: box
    property string text
    property alias placeholderText: field.placeholderText
    signal edited(string text)

    implicitHeight: 24
    radius: 6
    color: UiColors.controlBackground
    border.color: field.activeFocus ? UiColors.accent : UiColors.separator

    Symbol {
        id: glass
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        name: "magnifyingglass"
        size: 11
        tint: UiColors.secondary
    }
    UiTextField {
        id: field
        anchors.left: glass.right
        anchors.leftMargin: 4
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        padding: 0
        leftPadding: 0
        rightPadding: 0
        font.pixelSize: 12
        background: Item {}
        text: box.text
        onTextEdited: box.edited(text)
    }
}
