// A small button with a symbol and an optional title.
import QtQuick
import QtQuick.Controls.Fusion

Button {
    id: button
    property string symbol
    property color tint: UiColors.primary
    property string tip
    // A filled button in this colour (white title and symbol) when set.
    property color fill: "transparent"
    readonly property bool filled: fill.a > 0

    implicitWidth: text.length === 0 ? 30 : implicitContentWidth + leftPadding + rightPadding
    palette.button: filled ? fill : undefined
    palette.buttonText: filled ? "white" : undefined

    font.pixelSize: 12
    contentItem: Row {
        spacing: button.text.length > 0 && button.symbol.length > 0 ? 5 : 0
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.symbol.length > 0
            name: button.symbol
            tint: !button.enabled ? UiColors.tertiary : button.filled ? "white" : button.tint
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.text.length > 0
            text: button.text
            font: button.font
            color: !button.enabled ? UiColors.tertiary : button.filled ? "white" : UiColors.primary
        }
    }
    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.text: tip
}
