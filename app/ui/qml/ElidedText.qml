// One line of text within its width: cut with "…" when it is longer (at
// its end, or where `elide` says), the whole text then in a tooltip while
// the pointer rests on it. A `selectable` one is selected with the mouse
// as before it was cut: while it has the focus it shows the text itself,
// which scrolls as the selection goes on, and it shows the cut line again
// when the focus goes.
// A press and release without a drag on a selectable one is a click
// (`clicked`), as on any other text: a drag selects, a double click
// selects a word.
import QtQuick
import QtQuick.Controls.Fusion
import Quillor.Ui

Item {
    id: root
    property string text
    property alias font: shown.font
    property color color: UiColors.primary
    property bool selectable: false
    property int elide: Text.ElideRight
    readonly property bool truncated: shown.truncated
    readonly property bool editing: input.item !== null && input.item.activeFocus
    signal clicked()

    implicitWidth: Math.ceil(shown.implicitWidth)
    implicitHeight: Math.ceil(shown.implicitHeight)

    Loader {
        id: input
        anchors.fill: parent
        active: root.selectable
        sourceComponent: TextInput {
            objectName: "selectableText"
            text: root.text
            font: root.font
            color: root.color
            readOnly: true
            selectByMouse: true
            clip: true
            // Seen only with the focus; without it at its start, so that a
            // press lands on the character drawn under it.
            opacity: root.editing ? 1 : 0
            onTextChanged: cursorPosition = 0
            onActiveFocusChanged: {
                if (!activeFocus) {
                    deselect()
                    cursorPosition = 0
                }
            }
        }
    }

    Text {
        id: shown
        anchors.fill: parent
        visible: !root.editing
        text: root.text
        color: root.color
        elide: root.elide
    }

    // The text's own mouse handling would take every press, clicks too: here
    // a press gives it the focus, a drag selects from where it started.
    MouseArea {
        enabled: root.selectable && input.item !== null
        anchors.fill: parent
        cursorShape: enabled ? Qt.IBeamCursor : Qt.ArrowCursor
        property int anchorPosition: 0
        property real pressX: 0
        property bool dragging: false
        onPressed: (mouse) => {
            const text = input.item
            text.forceActiveFocus()
            text.deselect()
            anchorPosition = text.positionAt(mouse.x, mouse.y)
            text.cursorPosition = anchorPosition
            pressX = mouse.x
            dragging = false
        }
        onPositionChanged: (mouse) => {
            if (!dragging && Math.abs(mouse.x - pressX) < Qt.styleHints.startDragDistance)
                return
            dragging = true
            input.item.select(anchorPosition, input.item.positionAt(mouse.x, mouse.y))
        }
        onClicked: if (!dragging) root.clicked()
        onDoubleClicked: input.item.selectWord()
    }

    HoverHandler { id: hover }

    // Made only for a cut text; it has a parent, and so a window, only while
    // the text is in one (a list drops and makes its rows under the pointer).
    Loader {
        active: shown.truncated
        sourceComponent: ToolTip {
            id: tip
            objectName: "textTip"
            parent: root.Window.window ? root : null
            visible: tip.parent !== null && hover.hovered && !root.editing
            delay: 500
            text: root.text
            // As wide as the text on one line, within the window: measured
            // apart, since a text that wraps anywhere (a path) takes its
            // implicit width from the width it is given.
            width: Math.min(Math.ceil(oneLine.advanceWidth) + leftPadding + rightPadding,
                            Math.max(100, root.Window.width - 2 * margins))
            TextMetrics {
                id: oneLine
                font: tip.font
                text: tip.text
            }
        }
    }
}
