// The app's text field: white, a grey edge that turns the accent colour
// while it has the focus, a grey placeholder.
import QtQuick
import QtQuick.Templates as T
import Quillor.Ui

T.TextField {
    id: field
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            placeholder.implicitWidth + leftPadding + rightPadding, 60)
    implicitHeight: Math.max(contentHeight + topPadding + bottomPadding, 26)
    padding: 5
    leftPadding: 7
    rightPadding: 7
    font.pixelSize: 13
    color: enabled ? UiColors.primary : UiColors.tertiary
    selectionColor: UiColors.selection
    selectedTextColor: UiColors.primary
    placeholderTextColor: UiColors.tertiary
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    passwordCharacter: "\u2022"

    Text {
        id: placeholder
        x: field.leftPadding
        y: field.topPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height - field.topPadding - field.bottomPadding
        text: field.placeholderText
        font: field.font
        color: field.placeholderTextColor
        verticalAlignment: field.verticalAlignment
        elide: Text.ElideRight
        visible: !field.length && !field.preeditText
    }

    background: Rectangle {
        radius: 5
        color: field.enabled ? UiColors.controlBackground : UiColors.disabledFill
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? UiColors.accent : UiColors.controlBorder
    }
}
