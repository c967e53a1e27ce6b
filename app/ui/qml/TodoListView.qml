// The Todos tab: the phone's tasks and notes, read-only, with a search.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: root
    required property TodoListModel viewModel
    readonly property TodoListModel vm: viewModel

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 4
            Text { text: "Phone Todos"; font.pixelSize: 13; font.bold: true; color: UiColors.primary }
            Item { Layout.fillWidth: true }
            Text { text: root.vm.countText; font.pixelSize: 11; color: UiColors.secondary }
            UiButton {
                text: "Refresh"
                symbol: "arrow.clockwise"
                controlSize: "small"
                onClicked: root.vm.refresh()
            }
        }

        SearchBox {
            objectName: "todoSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            placeholderText: "Search todos..."
            text: root.vm.searchText
            onEdited: text => root.vm.searchText = text
        }

        Text {
            objectName: "todosNotConnected"
            visible: !root.vm.connected
            text: "Not connected to phone"
            color: UiColors.secondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Item {
            visible: root.vm.connected && !root.vm.hasTodos
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                spacing: 8
                Symbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "checklist"
                    size: 32
                    opacity: 0.5
                    tint: UiColors.secondary
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No todos"
                    color: UiColors.secondary
                }
            }
        }

        Rectangle {
            visible: root.vm.connected && root.vm.hasTodos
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
                        visible: root.vm.taskRows.length > 0
                        text: "Tasks (" + root.vm.taskRows.length + ")"
                    }
                    Repeater {
                        model: root.vm.taskRows
                        TodoTaskRow { width: parent.width }
                    }
                    SectionHeader {
                        visible: root.vm.noteRows.length > 0
                        text: "Notes (" + root.vm.noteRows.length + ")"
                    }
                    Repeater {
                        model: root.vm.noteRows
                        TodoNoteRow { width: parent.width }
                    }
                    Text {
                        visible: root.vm.taskRows.length === 0 && root.vm.noteRows.length === 0
                        width: parent.width
                        topPadding: 16
                        bottomPadding: 16
                        horizontalAlignment: Text.AlignHCenter
                        text: "No matching todos"
                        color: UiColors.secondary
                    }
                }
            }
        }
    }
}
