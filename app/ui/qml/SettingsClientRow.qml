// One AI client of the Integrations section.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

RowLayout {
    id: row
    required property SettingsViewModel viewModel
    required property int index
    // Read by index: a new list updates the row in place instead of rebuilding it.
    readonly property var modelData: viewModel.clientRows[index]

    Layout.fillWidth: true
    spacing: 6

    Symbol { name: row.modelData.symbol; size: 15; tint: UiColors.primary }
    Text { text: row.modelData.name; font.pixelSize: 13; color: UiColors.primary }
    Item { Layout.fillWidth: true }
    Text {
        visible: !row.modelData.detected
        text: row.modelData.guidance
        font.pixelSize: 11
        color: UiColors.orange
    }
    Symbol {
        visible: row.modelData.detected && row.modelData.configured
        name: "checkmark.circle.fill"
        size: 15
        tint: UiColors.green
    }
    UiButton {
        objectName: "client-" + row.modelData.id
        text: row.modelData.buttonText
        look: row.modelData.clipboard ? "bordered" : "prominent"
        controlSize: "small"
        enabled: row.modelData.detected
        onClicked: row.viewModel.setupClient(row.modelData.id)
    }
}
