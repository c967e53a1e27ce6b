import QtQuick

// A small stand-in for the system symbols the settings window names; the
// main window's icon table can replace it without touching the rows.
Item {
    id: root
    property string name
    property color color: palette.windowText
    property int size: 14

    implicitWidth: size
    implicitHeight: size

    readonly property var glyphs: ({
        "checkmark.circle.fill": "\u2713",
        "xmark.circle": "\u2715",
        "circle.dashed": "",
        "chevron.up": "\u25B2",
        "chevron.down": "\u25BC",
        "chevron.up.circle.fill": "\u25B2",
        "chevron.down.circle": "\u25BC",
        "wand.and.stars": "\u2726",
        "terminal": ">_",
        "sparkle": "\u2727",
        "doc.on.clipboard": "\u25A4",
        "doc.text": "\u2630"
    })
    readonly property bool circled: name.indexOf("circle") >= 0
    readonly property bool filled: name.indexOf(".fill") >= 0

    Rectangle {
        anchors.fill: parent
        visible: root.circled
        radius: width / 2
        color: root.filled ? root.color : "transparent"
        border.width: root.filled ? 0 : 1
        border.color: root.color
    }
    Text {
        anchors.centerIn: parent
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.filled ? "white" : root.color
        font.pixelSize: root.circled ? Math.round(root.size * 0.6) : root.size - 2
        font.bold: root.name === "terminal"
    }
}
