// A labelled block of selectable text.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: block
    property string label
    property string text
    property color tint
    spacing: 2
    Text { text: block.label + ":"; font.pixelSize: 10; font.bold: true; color: UiColors.secondary }
    Rectangle {
        Layout.fillWidth: true
        // At most 20 lines.
        implicitHeight: Math.min(body.implicitHeight, metrics.lineSpacing * 20) + 16
        clip: true
        radius: 6
        color: Qt.rgba(1, 1, 1, 0.5)
        FontMetrics {
            id: metrics
            font: body.font
        }
        TextEdit {
            id: body
            x: 8
            y: 8
            width: parent.width - 16
            text: block.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 12
            color: block.tint
        }
    }
}
