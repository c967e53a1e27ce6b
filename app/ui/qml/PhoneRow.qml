// One paired phone: icon, name, device, addresses, tool count, active mark.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: row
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
            Layout.preferredHeight: 18
            tint: row.modelData.isActive ? UiColors.primary : UiColors.secondary
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    objectName: "phoneName"
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.modelData.displayName
                    elide: Text.ElideRight
                    font.bold: true
                    font.pixelSize: 12
                    color: UiColors.primary
                }
                Text {
                    visible: text.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.modelData.deviceText
                    elide: Text.ElideRight
                    font.pixelSize: 10
                    color: UiColors.secondary
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                TextEdit {
                    text: row.modelData.addressesText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: UiColors.secondary
                }
                Text {
                    visible: text.length > 0
                    text: row.modelData.toolsText
                    font.pixelSize: 10
                    color: UiColors.tertiary
                }
                Item { Layout.fillWidth: true }
            }
        }
        Symbol {
            visible: row.modelData.isActive
            name: "checkmark.circle.fill"
            tint: UiColors.green
        }
    }
    MouseArea {
        anchors.fill: parent
        z: -1
        onClicked: row.clicked()
    }
}
