// One optional MCP tool (Playwright, Mac Shell) with its set-up state.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

RowLayout {
    id: row
    required property SettingsViewModel viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.extensionRows[index]

    Layout.fillWidth: true
    spacing: 6

    ColumnLayout {
        Layout.leftMargin: 20
        Layout.fillWidth: true
        spacing: 1
        Text { text: row.modelData.title; font.pixelSize: 13; color: UiColors.primary }
        Text {
            visible: row.modelData.description !== ""
            text: row.modelData.description
            font.pixelSize: 11
            color: UiColors.secondary
        }
        Text {
            objectName: "error-" + row.modelData.id
            visible: row.modelData.error !== ""
            text: row.modelData.error
            font.pixelSize: 11
            color: UiColors.red
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            visible: row.modelData.nodeHint
            text: "Requires Node.js \u2014 install from nodejs.org"
            font.pixelSize: 11
            color: UiColors.orange
        }
    }
    Item { Layout.fillWidth: true }
    Spinner {
        objectName: "installing-" + row.modelData.id
        visible: row.modelData.installing
        size: 14
    }
    Symbol {
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        name: "checkmark.circle.fill"
        size: 15
        tint: UiColors.green
    }
    Text {
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        text: "Ready"
        font.pixelSize: 11
        color: UiColors.secondary
    }
    UiButton {
        objectName: "disable-" + row.modelData.id
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        text: "Disable"
        destructive: true
        controlSize: "mini"
        onClicked: row.viewModel.disableMcpServer(row.modelData.id)
    }
    UiButton {
        objectName: "setup-" + row.modelData.id
        visible: !row.modelData.installing && !row.modelData.readyAndEnabled
        text: "Set Up"
        look: "prominent"
        controlSize: "mini"
        enabled: row.modelData.setupEnabled
        onClicked: row.viewModel.setupTool(row.modelData.id)
    }
}
