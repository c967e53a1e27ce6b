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

    implicitWidth: text.length === 0
        ? 30 : implicitContentWidth + leftPadding + rightPadding
    palette.button: filled ? fill : undefined
    palette.buttonText: filled ? "white" : undefined

    icon.source: symbol.length > 0
        ? Icons.source(symbol, !enabled ? UiColors.tertiary : filled ? "white" : tint) : ""
    icon.color: "transparent"
    icon.width: 14
    icon.height: 14
    font.pixelSize: 12
    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.text: tip
}
