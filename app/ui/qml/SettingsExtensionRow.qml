import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One optional MCP tool (Playwright, Mac Shell) with its set-up state.
RowLayout {
    id: row
    required property var viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.extensionRows[index]

    Layout.fillWidth: true
    spacing: 6

    ColumnLayout {
        Layout.leftMargin: 20
        Layout.fillWidth: true
        spacing: 1
        Label { text: row.modelData.title; font.pixelSize: 13 }
        Label {
            visible: row.modelData.description !== ""
            text: row.modelData.description
            font.pixelSize: 11
            color: palette.placeholderText
        }
        Label {
            objectName: "error-" + row.modelData.id
            visible: row.modelData.error !== ""
            text: row.modelData.error
            font.pixelSize: 11
            color: "#d93025"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: row.modelData.nodeHint
            text: "Requires Node.js \u2014 install from nodejs.org"
            font.pixelSize: 11
            color: "#e67e00"
        }
    }
    Item { Layout.fillWidth: true }
    BusyIndicator {
        visible: row.modelData.installing
        running: visible
        implicitWidth: 20
        implicitHeight: 20
    }
    SettingsSymbol {
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        name: "checkmark.circle.fill"
        color: "#34a853"
    }
    Label {
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        text: "Ready"
        font.pixelSize: 11
        color: palette.placeholderText
    }
    Button {
        objectName: "disable-" + row.modelData.id
        visible: !row.modelData.installing && row.modelData.readyAndEnabled
        text: "Disable"
        font.pixelSize: 11
        palette.buttonText: "#d93025"
        onClicked: row.viewModel.disableMcpServer(row.modelData.id)
    }
    Button {
        objectName: "setup-" + row.modelData.id
        visible: !row.modelData.installing && !row.modelData.readyAndEnabled
        text: "Set Up"
        highlighted: true
        font.pixelSize: 11
        enabled: row.modelData.setupEnabled
        onClicked: row.viewModel.setupTool(row.modelData.id)
    }
}
