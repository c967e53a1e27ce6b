// The app's button: a title and/or a symbol in one of three looks,
// "bordered" (white with a grey edge), "prominent" (filled with its colour,
// white title) and "borderless" (title or symbol alone), at the sizes
// "mini", "small" and "regular". `destructive` gives it the palette's red.
// Disabled, every look turns grey on a pale fill: still readable, plainly
// off. `busy` shows a spinner in the symbol's place.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Templates as T
import Quillor.Ui

T.Button {
    id: button
    property string symbol
    property string look: "bordered"
    property string controlSize: "regular"
    property bool destructive: false
    property bool busy: false
    property string tip
    // The title's colour of a borderless button (the accent by default).
    property color textTint: destructive ? UiColors.red : UiColors.accent

    readonly property bool prominent: look === "prominent"
    readonly property bool borderless: look === "borderless"
    readonly property color tint: destructive ? UiColors.red : UiColors.accent
    readonly property color foreground: !enabled ? UiColors.tertiary
                                        : prominent ? "white"
                                        : borderless ? textTint
                                        : destructive ? UiColors.red : UiColors.primary
    readonly property int symbolSize: controlSize === "mini" ? 11 : controlSize === "small" ? 12 : 14

    font.pixelSize: controlSize === "mini" ? 11 : controlSize === "small" ? 12 : 13
    implicitHeight: borderless ? Math.max(symbolSize, label.implicitHeight) + 4
                               : controlSize === "mini" ? 20 : controlSize === "small" ? 24 : 28
    implicitWidth: Math.max(borderless ? implicitHeight : implicitHeight + 4,
                            implicitContentWidth + leftPadding + rightPadding)
    leftPadding: borderless ? 2 : text.length === 0 ? 6 : controlSize === "regular" ? 12 : 9
    rightPadding: leftPadding
    hoverEnabled: true

    background: Rectangle {
        radius: button.controlSize === "mini" ? 4 : 6
        visible: !button.borderless || button.down
        color: !button.enabled ? UiColors.disabledFill
               : button.borderless ? UiColors.controlPressed
               : button.prominent ? (button.down ? Qt.darker(button.tint, 1.2)
                                     : button.hovered ? Qt.darker(button.tint, 1.08) : button.tint)
               : button.down ? UiColors.controlPressed : UiColors.controlBackground
        border.width: button.prominent && button.enabled ? 0 : 1
        border.color: !button.enabled ? UiColors.separator
                      : button.destructive ? Qt.lighter(UiColors.red, 1.5) : UiColors.controlBorder
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: button.text.length > 0 && (button.symbol.length > 0 || button.busy) ? 5 : 0
            Spinner {
                objectName: "buttonSpinner"
                anchors.verticalCenter: parent.verticalCenter
                visible: button.busy
                size: button.symbolSize
            }
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.symbol.length > 0 && !button.busy
                name: button.symbol
                size: button.symbolSize
                tint: button.foreground
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                visible: button.text.length > 0
                text: button.text
                font: button.font
                color: button.foreground
            }
        }
    }

    // A tooltip of the button's own when it has one, shown at once: it has a
    // parent, and so a window, only while the button is in one (a list drops
    // and makes its rows under the pointer), and no timer opens it after the
    // button has gone.
    Loader {
        active: button.tip.length > 0
        sourceComponent: ToolTip {
            id: toolTip
            parent: button.Window.window ? button : null
            visible: toolTip.parent !== null && button.hovered
            text: button.tip
        }
    }
}
