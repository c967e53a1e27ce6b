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
    // A tooltip of the button's own, shown at once: it has a parent, and
    // so a window, only while the button is in one (a list drops and makes
    // its rows under the pointer), and no timer opens it after the button
    // has gone.
    ToolTip {
        id: toolTip
        parent: button.Window.window ? button : null
        visible: toolTip.parent !== null && button.tip.length > 0 && button.hovered
        text: button.tip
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
