// A todo of type task: status, colour tag, text, due date, repetition, badges.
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
        Symbol {
            name: row.modelData.done ? "checkmark.circle.fill" : "circle"
            size: 16
            tint: row.modelData.done ? UiColors.green : UiColors.secondary
        }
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
                text: row.modelData.text
                font.pixelSize: 12
                font.strikeout: row.modelData.done
                color: row.modelData.done ? UiColors.secondary : UiColors.primary
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            RowLayout {
                visible: row.modelData.dueText.length > 0
                spacing: 4
                Symbol { name: "calendar"; size: 9; tint: row.modelData.dueColor }
                Text { text: row.modelData.dueText; font.pixelSize: 10; color: row.modelData.dueColor }
                Symbol {
                    visible: row.modelData.repeatLabel.length > 0
                    name: "repeat"
                    size: 9
                    tint: row.modelData.repeatColor
                }
                Text {
                    visible: row.modelData.repeatLabel.length > 0
                    text: row.modelData.repeatLabel
                    font.pixelSize: 9
                    color: row.modelData.repeatColor
                }
            }
        }
        Badge { visible: row.modelData.overdue; text: "OVERDUE"; tint: UiColors.red }
        Badge { visible: row.modelData.done; text: "Done"; tint: UiColors.green }
    }
}
