import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One AI client of the Integrations section.
RowLayout {
    id: row
    required property var viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.clientRows[index]

    Layout.fillWidth: true
    spacing: 6

    SettingsSymbol { name: row.modelData.symbol; size: 14 }
    Label { text: row.modelData.name; font.pixelSize: 13 }
    Item { Layout.fillWidth: true }
    Label {
        visible: !row.modelData.detected
        text: row.modelData.guidance
        font.pixelSize: 11
        color: "#e67e00"
    }
    SettingsSymbol {
        visible: row.modelData.detected && row.modelData.configured
        name: "checkmark.circle.fill"
        color: "#34a853"
    }
    Button {
        objectName: "client-" + row.modelData.id
        text: row.modelData.buttonText
        highlighted: !row.modelData.clipboard
        enabled: row.modelData.detected
        font.pixelSize: 12
        onClicked: row.viewModel.setupClient(row.modelData.id)
    }
}
