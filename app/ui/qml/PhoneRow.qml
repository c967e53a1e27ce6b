// One paired phone: icon, name, device, addresses, tool count, active mark.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: row
    objectName: "phoneRow"
    required property var modelData
    required property int index
    property bool selected: false
    signal clicked()

    implicitHeight: layout.implicitHeight + 8
    color: selected ? UiColors.selection : (index % 2 ? UiColors.alternateRow : "transparent")

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 6
        Symbol {
            name: row.modelData.icon
            size: 18
            Layout.preferredWidth: 20
            Layout.minimumWidth: 20
            Layout.preferredHeight: 18
            tint: row.modelData.isActive ? UiColors.primary : UiColors.secondary
        }
        // Takes what the icon and the mark leave; its texts are cut to fit
        // it, the tool count never. A long text gives way down to a few
        // words' width, a short one not at all: a long model leaves the
        // name and the system whole.
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            // The name, then the model and the system: "Pixel 8 · Android 14".
            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                ElidedText {
                    objectName: "phoneName"
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 100)
                    Layout.rightMargin: 6
                    text: row.modelData.displayName
                    font.bold: true
                    font.pixelSize: 12
                    color: UiColors.primary
                }
                ElidedText {
                    objectName: "phoneDevice"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 80)
                    text: row.modelData.deviceModel
                    font.pixelSize: 10
                    color: UiColors.secondary
                }
                Text {
                    objectName: "phoneDeviceDot"
                    visible: row.modelData.deviceModel.length > 0
                             && row.modelData.deviceOS.length > 0
                    text: "\u00a0·\u00a0"
                    font.pixelSize: 10
                    color: UiColors.secondary
                }
                ElidedText {
                    objectName: "phoneSystem"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 80)
                    text: row.modelData.deviceOS
                    font.pixelSize: 10
                    color: UiColors.secondary
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                ElidedText {
                    objectName: "phoneAddresses"
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    text: row.modelData.addressesText
                    selectable: true
                    // A click on them selects the row too; a drag selects text.
                    onClicked: row.clicked()
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: UiColors.secondary
                }
                Text {
                    objectName: "phoneTools"
                    visible: text.length > 0
                    Layout.minimumWidth: implicitWidth
                    text: row.modelData.toolsText
                    font.pixelSize: 10
                    color: UiColors.tertiary
                }
                Item { Layout.fillWidth: true }
            }
        }
        Symbol {
            objectName: "activeMark"
            visible: row.modelData.isActive
            Layout.minimumWidth: implicitWidth
            name: "checkmark.circle.fill"
            tint: UiColors.green
        }
    }
    MouseArea {
        anchors.fill: parent
        z: -1
        onClicked: {
            // Off the addresses, which show their cut line again.
            row.forceActiveFocus()
            row.clicked()
        }
    }
}
