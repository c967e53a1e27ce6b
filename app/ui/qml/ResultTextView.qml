// A labelled block of selectable text, as tall as its text (at most 20
// lines) laid out at the block's width.
import QtQuick
import Quillor.Ui

Item {
    id: block
    property string label
    property string text
    property color tint

    // The width the text wraps at. Inside a layout, give it from a width
    // the layout does not set (the row's): a layout does not take up a new
    // implicit height that its own width assignment causes, and would keep
    // the block at the height of an earlier, narrower wrap.
    property real textWidth: width - 16

    implicitHeight: caption.height + 2 + box.height
    implicitWidth: 100

    Text {
        id: caption
        text: block.label + ":"
        font.pixelSize: 10
        font.bold: true
        color: UiColors.secondary
    }
    Rectangle {
        id: box
        y: caption.height + 2
        width: block.width
        height: Math.min(body.contentHeight, metrics.lineSpacing * 20) + 16
        clip: true
        radius: 6
        color: UiColors.sectionBackground
        FontMetrics {
            id: metrics
            font: body.font
        }
        TextEdit {
            id: body
            objectName: "blockText"
            x: 8
            y: 8
            width: Math.max(0, block.textWidth)
            text: block.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 12
            color: block.tint
        }
    }
}
