// The Tasks tab: the phone's active tasks and history, searched and filtered.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: root
    required property TaskListModel viewModel
    readonly property TaskListModel vm: viewModel

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 4
            Text { text: "Phone Tasks"; font.pixelSize: 13; font.bold: true; color: UiColors.primary }
            Item { Layout.fillWidth: true }
            UiButton {
                text: "Refresh"
                symbol: "arrow.clockwise"
                controlSize: "small"
                onClicked: root.vm.refresh()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            spacing: 8
            SearchBox {
                objectName: "taskSearch"
                Layout.fillWidth: true
                placeholderText: "Search tasks..."
                text: root.vm.searchText
                onEdited: text => root.vm.searchText = text
            }
            ComboBox {
                id: filterMenu
                objectName: "statusFilter"
                indicator: Symbol {
                    x: filterMenu.width - width - 8
                    y: (filterMenu.height - height) / 2
                    name: "chevron.down"
                    size: 10
                    tint: UiColors.secondary
                }
                Layout.preferredWidth: 110
                font.pixelSize: 12
                model: root.vm.filterLabels
                currentIndex: Math.max(0, root.vm.filterValues.indexOf(root.vm.statusFilter))
                onActivated: index => root.vm.statusFilter = root.vm.filterValues[index]
            }
            // Without history the button folds to nothing rather than going
            // invisible: a row on a tab that has never been shown misses an
            // item that becomes visible meanwhile, and would leave it over
            // the search field.
            UiButton {
                objectName: "clearHistoryButton"
                opacity: root.vm.hasHistory ? 1 : 0
                enabled: root.vm.hasHistory
                Layout.preferredWidth: root.vm.hasHistory ? implicitWidth : 0
                Layout.leftMargin: root.vm.hasHistory ? 0 : -parent.spacing
                symbol: "trash"
                controlSize: "small"
                tip: "Clear history"
                onClicked: root.vm.clearHistory()
            }
        }

        Text {
            objectName: "tasksNotConnected"
            visible: !root.vm.connected
            text: "Not connected to phone"
            color: UiColors.secondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Item {
            visible: root.vm.connected && !root.vm.hasTasks
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                spacing: 8
                Symbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "checkmark.circle"
                    size: 32
                    opacity: 0.5
                    tint: UiColors.secondary
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No tasks"
                    color: UiColors.secondary
                }
            }
        }

        Rectangle {
            visible: root.vm.connected && root.vm.hasTasks
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            radius: 4
            border.color: UiColors.separator
            color: UiColors.controlBackground
            clip: true

            ScrollPane {
                id: scroll
                anchors.fill: parent
                anchors.margins: 1
                Column {
                    width: scroll.availableWidth
                    SectionHeader {
                        visible: root.vm.activeRows.length > 0
                        text: "Active (" + root.vm.activeRows.length + ")"
                    }
                    Repeater {
                        model: root.vm.activeRows
                        TaskRow { width: parent.width; viewModel: root.vm }
                    }
                    SectionHeader {
                        visible: root.vm.historyRows.length > 0
                        text: "History (" + root.vm.historyRows.length + ")"
                    }
                    Repeater {
                        model: root.vm.historyRows
                        TaskRow { width: parent.width; viewModel: root.vm }
                    }
                    Text {
                        visible: root.vm.activeRows.length === 0 && root.vm.historyRows.length === 0
                        width: parent.width
                        topPadding: 16
                        bottomPadding: 16
                        horizontalAlignment: Text.AlignHCenter
                        text: "No matching tasks"
                        color: UiColors.secondary
                    }
                }
            }
        }
    }
}
