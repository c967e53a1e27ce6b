// A 32 x 32 button: a symbol on its colour at 10 % opacity.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Templates as T
import Quillor.Ui

T.AbstractButton {
    id: button
    property string symbol
    property color tint
    property color iconTint
    property string tip

    implicitWidth: 32
    implicitHeight: 32
    hoverEnabled: true
    // A tooltip of the button's own. Its parent is set again once the button
    // is in a window: a row made by a list joins the window after its
    // buttons are made, and a popup finds its window through its parent.
    ToolTip {
        parent: button.Window.window ? button : null
        visible: button.tip.length > 0 && button.hovered
        text: button.tip
        delay: 600
    }
    background: Rectangle {
        radius: 6
        color: Qt.rgba(button.tint.r, button.tint.g, button.tint.b,
                       button.down ? 0.22 : button.hovered ? 0.15 : 0.1)
    }
    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            name: button.symbol
            size: 12
            tint: button.iconTint
        }
    }
}
