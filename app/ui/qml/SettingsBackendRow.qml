import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One agent backend of the Models section: name, status line, order buttons
// and, when open, its key and model fields.
ColumnLayout {
    id: row
    required property var viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.backendRows[index]

    Layout.fillWidth: true
    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        spacing: 4

        ColumnLayout {
            spacing: 2
            RowLayout {
                spacing: 6
                Label {
                    text: row.modelData.label
                    font.pixelSize: 13
                    font.bold: row.modelData.primary
                }
                Label {
                    visible: row.modelData.primary
                    text: "Primary"
                    font.pixelSize: 10
                    font.bold: true
                    color: "white"
                    leftPadding: 5
                    rightPadding: 5
                    topPadding: 1
                    bottomPadding: 1
                    background: Rectangle { color: "#34a853"; radius: 3 }
                }
                SettingsSymbol {
                    visible: row.modelData.isCli
                    name: row.modelData.cliDetected ? "checkmark.circle.fill" : "xmark.circle"
                    color: row.modelData.cliDetected ? "#34a853" : palette.mid
                    size: 12
                }
            }
            Label {
                objectName: "status-" + row.modelData.id
                text: row.modelData.statusText
                font.pixelSize: 11
                color: row.modelData.available ? palette.placeholderText : "#e67e00"
            }
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "up-" + row.modelData.id
            implicitWidth: 24
            implicitHeight: 24
            enabled: row.modelData.canMoveUp
            contentItem: SettingsSymbol { name: "chevron.up"; size: 12; opacity: parent.enabled ? 1 : 0.3 }
            onClicked: row.viewModel.moveBackend(row.modelData.id, -1)
        }
        ToolButton {
            objectName: "down-" + row.modelData.id
            implicitWidth: 24
            implicitHeight: 24
            enabled: row.modelData.canMoveDown
            contentItem: SettingsSymbol { name: "chevron.down"; size: 12; opacity: parent.enabled ? 1 : 0.3 }
            onClicked: row.viewModel.moveBackend(row.modelData.id, 1)
        }
        ToolButton {
            objectName: "expand-" + row.modelData.id
            visible: row.modelData.expandable
            implicitWidth: 24
            implicitHeight: 24
            contentItem: SettingsSymbol {
                name: row.modelData.expanded ? "chevron.up.circle.fill" : "chevron.down.circle"
                color: palette.highlight
                size: 16
            }
            onClicked: row.viewModel.toggleExpanded(row.modelData.id)
        }
    }

    ColumnLayout {
        visible: row.modelData.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 4
        spacing: 6

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            implicitHeight: 1
            color: palette.mid
        }
        TextField {
            objectName: "key-" + row.modelData.id
            visible: row.modelData.requiresKey
            Layout.fillWidth: true
            placeholderText: "API Key"
            echoMode: TextInput.Password
            font.pixelSize: 13
            text: row.viewModel.editingKey
            onTextEdited: row.viewModel.editingKey = text
        }
        Label {
            visible: !row.modelData.requiresKey
            text: "No API key needed"
            font.pixelSize: 11
            color: palette.placeholderText
        }
        TextField {
            objectName: "model-" + row.modelData.id
            visible: row.modelData.hasModel
            Layout.fillWidth: true
            placeholderText: row.modelData.modelPlaceholder
            font.pixelSize: 13
            text: row.modelData.modelText !== undefined ? row.modelData.modelText : ""
            onTextEdited: row.viewModel.setModelField(row.modelData.id, text)
        }
        TextField {
            objectName: "chatmodel-" + row.modelData.id
            visible: row.modelData.isLMStudio
            Layout.fillWidth: true
            placeholderText: "Chat Model"
            font.pixelSize: 13
            text: row.modelData.chatModelText !== undefined ? row.modelData.chatModelText : ""
            onTextEdited: row.viewModel.setChatModel(text)
        }
        TextField {
            objectName: "baseurl-" + row.modelData.id
            visible: row.modelData.hasBaseURL
            Layout.fillWidth: true
            placeholderText: "Base URL"
            font.pixelSize: 13
            text: row.modelData.baseURLText !== undefined ? row.modelData.baseURLText : ""
            onTextEdited: row.viewModel.setBaseURLField(row.modelData.id, text)
        }
        RowLayout {
            spacing: 6
            Button {
                objectName: "save-" + row.modelData.id
                text: "Save"
                highlighted: true
                onClicked: row.viewModel.saveBackendSettings(row.modelData.id)
            }
            Button {
                objectName: "removekey-" + row.modelData.id
                visible: row.modelData.showRemoveKey
                text: "Remove Key"
                palette.buttonText: "#d93025"
                onClicked: row.viewModel.removeKey(row.modelData.id)
            }
            Item { Layout.fillWidth: true }
        }
    }
}
