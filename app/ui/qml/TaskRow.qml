// One task: summary line, and the details while expanded.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: row
    required property var modelData
    required property int index
    required property TaskListModel viewModel

    implicitHeight: column.implicitHeight + 8
    color: index % 2 ? UiColors.alternateRow : "transparent"

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 4
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 0

        RowLayout {
            id: summaryLine
            Layout.fillWidth: true
            spacing: 8
            // The whole line toggles the row; its buttons, above, keep their clicks.
            MouseArea {
                objectName: "summaryLine"
                parent: row
                x: 0
                y: 0
                z: -1
                width: row.width
                height: column.y + summaryLine.y + summaryLine.height + 4
                onClicked: row.viewModel.toggleExpand(row.modelData.id)
            }
            Rectangle { implicitWidth: 8; implicitHeight: 8; radius: 4; color: row.modelData.color }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Text {
                    Layout.fillWidth: true
                    text: row.modelData.summary
                    font.pixelSize: 12
                    color: UiColors.primary
                    wrapMode: Text.Wrap
                    maximumLineCount: row.modelData.expanded ? 1000 : 2
                    elide: Text.ElideRight
                }
                Text {
                    visible: !row.modelData.expanded && row.modelData.subtitle.length > 0
                    Layout.fillWidth: true
                    text: row.modelData.subtitle
                    font.pixelSize: 10
                    color: UiColors.secondary
                    wrapMode: row.modelData.progressStep.length > 0 ? Text.NoWrap : Text.Wrap
                    elide: Text.ElideRight
                }
            }
            Text {
                // The tick redraws it every second.
                text: row.viewModel.tick >= 0 ? row.viewModel.elapsedFor(row.modelData.id) : ""
                font.pixelSize: 10
                font.family: "monospace"
                color: UiColors.secondary
            }
            Badge { text: row.modelData.badgeText; tint: row.modelData.color }
            RoundIcon {
                objectName: "retryButton"
                visible: row.modelData.canRetry
                symbol: "arrow.counterclockwise"
                tint: UiColors.blue
                iconTint: UiColors.primary
                tip: "Retry task"
                onClicked: row.viewModel.retryTask(row.modelData.id)
            }
            RoundIcon {
                objectName: "cancelButton"
                visible: row.modelData.canCancel
                symbol: "xmark"
                tint: UiColors.red
                iconTint: UiColors.red
                tip: "Cancel task"
                onClicked: row.viewModel.cancelTask(row.modelData.id)
            }
            Symbol {
                visible: row.modelData.hasDetail
                name: row.modelData.expanded ? "chevron.up" : "chevron.down"
                size: 10
                tint: UiColors.secondary
            }
        }

        ColumnLayout {
            visible: row.modelData.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.topMargin: 2
            Layout.bottomMargin: 4
            spacing: 6
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                height: 1
                color: UiColors.separator
            }
            ResultTextView {
                objectName: "resultBlock"
                // The detail column's width less its box's insets.
                textWidth: column.width - 20 - 16
                visible: row.modelData.result.length > 0
                Layout.fillWidth: true
                label: "Result"
                text: row.modelData.result
                tint: UiColors.primary
            }
            ResultTextView {
                objectName: "errorBlock"
                // The detail column's width less its box's insets.
                textWidth: column.width - 20 - 16
                visible: row.modelData.errorMessage.length > 0
                Layout.fillWidth: true
                label: "Error"
                text: row.modelData.errorMessage
                tint: UiColors.red
            }
            RowLayout {
                visible: row.modelData.progressStep.length > 0
                spacing: 4
                Text { text: "Progress:"; font.pixelSize: 10; font.bold: true; color: UiColors.secondary }
                TextEdit {
                    Layout.fillWidth: true
                    text: row.modelData.progressStep
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 10
                    color: UiColors.secondary
                }
            }
            RowLayout {
                objectName: "stageLine"
                visible: row.modelData.stage.length > 0
                spacing: 4
                Text { text: "Stage:"; font.pixelSize: 10; font.bold: true; color: UiColors.secondary }
                Text { text: row.modelData.stage; font.pixelSize: 10; color: UiColors.secondary }
            }
            RowLayout {
                visible: row.modelData.result.length > 0
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                UiButton {
                    objectName: "copyResultButton"
                    text: "Copy Result"
                    symbol: "doc.on.doc"
                    controlSize: "small"
                    onClicked: row.viewModel.copyResult(row.modelData.id)
                }
            }
        }
    }
}
