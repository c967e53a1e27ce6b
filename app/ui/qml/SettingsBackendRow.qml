// One agent backend of the Models section: name, status line, order buttons
// and, when open, its key and model fields.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

ColumnLayout {
    id: row
    required property SettingsViewModel viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.backendRows[index]

    Layout.fillWidth: true
    spacing: 0

    // The name of a field, to its left: a filled field keeps no placeholder.
    component FieldLabel: Text {
        font.pixelSize: 11
        color: UiColors.secondary
        Layout.preferredWidth: 96
        elide: Text.ElideRight
    }

    // A borderless symbol button in a 20 x 20 frame.
    component ChevronButton: UiButton {
        look: "borderless"
        textTint: UiColors.primary
        implicitWidth: 20
        implicitHeight: 20
        leftPadding: 0
        rightPadding: 0
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 4

        // Takes what the buttons leave: a long status line (a tool's path)
        // is cut in its middle, and shows whole in its tooltip.
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            RowLayout {
                spacing: 6
                Text {
                    text: row.modelData.label
                    font.pixelSize: 13
                    font.bold: row.modelData.primary
                    color: UiColors.primary
                }
                Rectangle {
                    visible: row.modelData.primary
                    implicitWidth: primaryBadge.implicitWidth + 10
                    implicitHeight: primaryBadge.implicitHeight + 2
                    radius: 3
                    color: UiColors.green
                    Text {
                        id: primaryBadge
                        anchors.centerIn: parent
                        text: "Primary"
                        font.pixelSize: 10
                        font.bold: true
                        color: "white"
                    }
                }
                Symbol {
                    objectName: "cliMark-" + row.modelData.id
                    visible: row.modelData.isCli
                    // A plain cross: the one in a circle is too small to
                    // read at text size (a dot in a circle).
                    name: row.modelData.cliDetected ? "checkmark.circle.fill" : "xmark"
                    tint: row.modelData.cliDetected ? UiColors.green : UiColors.secondary
                    size: 14
                }
            }
            ElidedText {
                objectName: "status-" + row.modelData.id
                text: row.modelData.statusText
                font.pixelSize: 11
                color: row.modelData.available ? UiColors.secondary : UiColors.orange
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
        }
        ChevronButton {
            objectName: "up-" + row.modelData.id
            symbol: "chevron.up"
            enabled: row.modelData.canMoveUp
            onClicked: row.viewModel.moveBackend(row.modelData.id, -1)
        }
        ChevronButton {
            objectName: "down-" + row.modelData.id
            symbol: "chevron.down"
            enabled: row.modelData.canMoveDown
            onClicked: row.viewModel.moveBackend(row.modelData.id, 1)
        }
        ChevronButton {
            objectName: "expand-" + row.modelData.id
            visible: row.modelData.expandable
            symbol: row.modelData.expanded ? "chevron.up.circle.fill" : "chevron.down.circle"
            textTint: UiColors.accent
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
            color: UiColors.separator
        }
        RowLayout {
            visible: row.modelData.requiresKey
            Layout.fillWidth: true
            spacing: 8
            FieldLabel { objectName: "keyLabel-" + row.modelData.id; text: "API Key" }
            UiTextField {
                objectName: "key-" + row.modelData.id
                Layout.fillWidth: true
                placeholderText: "API Key"
                echoMode: TextInput.Password
                font.pixelSize: 12
                text: row.viewModel.editingKey
                onTextEdited: row.viewModel.editingKey = text
            }
        }
        Text {
            visible: !row.modelData.requiresKey
            text: "No API key needed"
            font.pixelSize: 11
            color: UiColors.secondary
        }
        RowLayout {
            visible: row.modelData.hasModel
            Layout.fillWidth: true
            spacing: 8
            FieldLabel {
                objectName: "modelLabel-" + row.modelData.id
                text: row.modelData.modelPlaceholder
            }
            UiTextField {
                objectName: "model-" + row.modelData.id
                Layout.fillWidth: true
                placeholderText: row.modelData.modelPlaceholder
                font.pixelSize: 12
                text: row.modelData.modelText !== undefined ? row.modelData.modelText : ""
                onTextEdited: row.viewModel.setModelField(row.modelData.id, text)
            }
        }
        RowLayout {
            visible: row.modelData.isLMStudio
            Layout.fillWidth: true
            spacing: 8
            FieldLabel { objectName: "chatmodelLabel-" + row.modelData.id; text: "Chat Model" }
            UiTextField {
                objectName: "chatmodel-" + row.modelData.id
                Layout.fillWidth: true
                placeholderText: "Chat Model"
                font.pixelSize: 12
                text: row.modelData.chatModelText !== undefined ? row.modelData.chatModelText : ""
                onTextEdited: row.viewModel.setChatModel(text)
            }
        }
        RowLayout {
            visible: row.modelData.hasBaseURL
            Layout.fillWidth: true
            spacing: 8
            FieldLabel { objectName: "baseurlLabel-" + row.modelData.id; text: "Base URL" }
            UiTextField {
                objectName: "baseurl-" + row.modelData.id
                Layout.fillWidth: true
                placeholderText: "Base URL"
                font.pixelSize: 12
                text: row.modelData.baseURLText !== undefined ? row.modelData.baseURLText : ""
                onTextEdited: row.viewModel.setBaseURLField(row.modelData.id, text)
            }
        }
        RowLayout {
            spacing: 6
            UiButton {
                objectName: "save-" + row.modelData.id
                text: "Save"
                look: "prominent"
                controlSize: "small"
                onClicked: row.viewModel.saveBackendSettings(row.modelData.id)
            }
            UiButton {
                objectName: "removekey-" + row.modelData.id
                visible: row.modelData.showRemoveKey
                text: "Remove Key"
                destructive: true
                controlSize: "small"
                onClicked: row.viewModel.removeKey(row.modelData.id)
            }
            Item { Layout.fillWidth: true }
        }
    }
}
