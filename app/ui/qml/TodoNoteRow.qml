// A todo of type note: first line, preview of the rest, time of the change.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: row
    required property var modelData
    required property int index

    implicitHeight: layout.implicitHeight + 8
    color: index % 2 ? UiColors.alternateRow : "transparent"

    RowLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8
        Symbol { name: "note.text"; size: 14; tint: UiColors.orange }
        Rectangle {
            visible: row.modelData.hasColor
            implicitWidth: 8; implicitHeight: 8; radius: 4
            color: row.modelData.tagColor
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.modelData.firstLine
                font.pixelSize: 12
                color: UiColors.primary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                visible: text.length > 0
                Layout.fillWidth: true
                text: row.modelData.preview
                font.pixelSize: 10
                color: UiColors.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Text {
            visible: text.length > 0
            text: row.modelData.updatedText
            font.pixelSize: 10
            color: UiColors.secondary
        }
    }
}
