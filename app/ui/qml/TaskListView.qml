// The Tasks tab: the phone's active tasks and history, searched and filtered.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: root
    property alias healthChecker: vm.healthChecker
    readonly property TaskListModel viewModel: vm

    TaskListModel { id: vm }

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
            IconButton { text: "Refresh"; symbol: "arrow.clockwise"; onClicked: vm.refresh() }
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
                onTextChanged: vm.searchText = text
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
                model: vm.filterLabels
                currentIndex: Math.max(0, vm.filterValues.indexOf(vm.statusFilter))
                onActivated: index => vm.statusFilter = vm.filterValues[index]
            }
            IconButton {
                visible: vm.hasHistory
                symbol: "trash"
                tip: "Clear history"
                onClicked: vm.clearHistory()
            }
        }

        Text {
            visible: !vm.connected
            text: "Not connected to phone"
            color: UiColors.secondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Item {
            visible: vm.connected && !vm.hasTasks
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
            visible: vm.connected && vm.hasTasks
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            border.color: UiColors.separator
            color: UiColors.controlBackground
            clip: true

            ScrollView {
                id: scroll
                anchors.fill: parent
                anchors.margins: 1
                contentWidth: availableWidth
                Column {
                    width: scroll.availableWidth
                    SectionHeader {
                        visible: vm.activeRows.length > 0
                        text: "Active (" + vm.activeRows.length + ")"
                    }
                    Repeater {
                        model: vm.activeRows
                        TaskRow { width: parent.width; viewModel: vm }
                    }
                    SectionHeader {
                        visible: vm.historyRows.length > 0
                        text: "History (" + vm.historyRows.length + ")"
                    }
                    Repeater {
                        model: vm.historyRows
                        TaskRow { width: parent.width; viewModel: vm }
                    }
                    Text {
                        visible: vm.activeRows.length === 0 && vm.historyRows.length === 0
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
