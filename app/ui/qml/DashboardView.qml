// The Dashboard tab: connection state, a notice while config.json cannot
// be used, network details, paired phones.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: root
    property alias healthChecker: vm.healthChecker
    property alias pairingManager: vm.pairingManager
    property alias appState: vm.appState
    readonly property DashboardModel viewModel: vm

    DashboardModel { id: vm }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        // Status bar.
        RowLayout {
            spacing: 6
            Rectangle {
                implicitWidth: 10; implicitHeight: 10; radius: 5
                color: vm.stateColor
            }
            Text {
                objectName: "headline"
                text: vm.headline
                font.pixelSize: 13
                font.bold: true
                color: UiColors.primary
            }
            Text {
                visible: vm.connected && vm.platformLabel.length > 0
                text: "·"
                color: UiColors.tertiary
            }
            Rectangle {
                visible: vm.connected && vm.platformLabel.length > 0
                radius: 4
                color: UiColors.pill
                implicitWidth: pill.implicitWidth + 10
                implicitHeight: pill.implicitHeight + 4
                Text {
                    id: pill
                    objectName: "platformPill"
                    anchors.centerIn: parent
                    text: vm.platformLabel
                    font.pixelSize: 10
                    color: UiColors.primary
                }
            }
            Text {
                visible: !vm.connected && vm.activePhoneName.length > 0
                text: "— " + vm.activePhoneName
                color: UiColors.secondary
                font.pixelSize: 13
            }
            Item { Layout.fillWidth: true }
        }

        Text {
            objectName: "configNotice"
            visible: vm.configNotice.length > 0
            Layout.fillWidth: true
            text: vm.configNotice
            wrapMode: Text.Wrap
            color: UiColors.red
            font.pixelSize: 11
        }

        GroupBox {
            title: "Network"
            Layout.fillWidth: true
            font.pixelSize: 12
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 4
                RowLayout {
                    spacing: 6
                    Symbol {
                        name: vm.connected ? "wifi" : "wifi.slash"
                        tint: vm.connected ? UiColors.green : UiColors.red
                    }
                    Text {
                        text: vm.connected ? "Connected via " + vm.pathLabel : "Disconnected"
                        color: vm.connected ? UiColors.primary : UiColors.red
                        font.pixelSize: 12
                    }
                    Item { Layout.fillWidth: true }
                }
                RowLayout {
                    id: detailsHeader
                    objectName: "networkDetails"
                    property bool open: false
                    spacing: 4
                    Symbol {
                        name: detailsHeader.open ? "chevron.down" : "chevron.up"
                        rotation: detailsHeader.open ? 0 : 90
                        size: 10
                        tint: UiColors.secondary
                    }
                    Text {
                        text: "Network Details"
                        font.pixelSize: 11
                        color: UiColors.secondary
                    }
                    TapHandler { onTapped: detailsHeader.open = !detailsHeader.open }
                }
                ColumnLayout {
                    visible: detailsHeader.open
                    Layout.fillWidth: true
                    Layout.leftMargin: 14
                    spacing: 6
                    StatusRow { label: "Bridge"; up: vm.bridgeRunning }
                    StatusRow { label: "WebSocket"; up: vm.wsConnected }
                    RowLayout {
                        visible: vm.targetURL.length > 0
                        Text { text: "Target"; color: UiColors.secondary; font.pixelSize: 11 }
                        Item { Layout.fillWidth: true }
                        TextEdit {
                            text: vm.targetURL
                            readOnly: true
                            selectByMouse: true
                            font.pixelSize: 11
                            color: UiColors.primary
                        }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: UiColors.separator }
                    RowLayout {
                        Text { text: "Path"; color: UiColors.secondary; font.pixelSize: 11 }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: vm.connected ? vm.pathLabel : "Disconnected"
                            color: vm.connected ? UiColors.primary : UiColors.red
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }

        GroupBox {
            title: "Paired Phones"
            Layout.fillWidth: true
            Layout.fillHeight: true
            font.pixelSize: 12
            ColumnLayout {
                anchors.fill: parent
                spacing: 8

                Text {
                    visible: vm.phones.length === 0
                    text: "No phones paired"
                    color: UiColors.tertiary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    font.pixelSize: 12
                }
                Rectangle {
                    visible: vm.phones.length > 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(48, Math.min(100, phoneList.contentHeight + 2))
                    border.color: UiColors.separator
                    color: UiColors.controlBackground
                    ListView {
                        id: phoneList
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        model: vm.phones
                        delegate: PhoneRow {
                            width: phoneList.width
                            selected: modelData.deviceId === vm.selectedPhoneId
                            onClicked: vm.selectedPhoneId = modelData.deviceId
                        }
                    }
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    IconButton {
                        objectName: "screenshotButton"
                        text: "Screenshot"
                        symbol: vm.screenshotInProgress ? "" : "camera"
                        enabled: vm.connected && !vm.screenshotInProgress
                        onClicked: vm.takeScreenshot()
                        BusyIndicator {
                            visible: vm.screenshotInProgress
                            running: visible
                            width: 14; height: 14
                            anchors.verticalCenter: parent.verticalCenter
                            x: 6
                        }
                    }
                    Item { Layout.fillWidth: true }
                    IconButton {
                        objectName: "pairButton"
                        text: "Pair New Phone"
                        symbol: "plus"
                        fill: UiColors.blue
                        onClicked: vm.showPairingSheet = true
                    }
                    IconButton {
                        objectName: "removeButton"
                        visible: vm.phones.length > 0
                        text: "Remove"
                        symbol: "trash"
                        fill: UiColors.red
                        enabled: vm.selectedPhoneId.length > 0
                        onClicked: vm.removeSelected()
                    }
                }
                Text {
                    visible: vm.screenshotMessage.length > 0
                    text: vm.screenshotMessage
                    color: vm.screenshotSaved ? UiColors.green : UiColors.red
                    font.pixelSize: 11
                }
                Text {
                    objectName: "changeMessage"
                    visible: vm.changeMessage.length > 0
                    Layout.fillWidth: true
                    text: vm.changeMessage
                    wrapMode: Text.Wrap
                    color: vm.changeFailed ? UiColors.red : UiColors.orange
                    font.pixelSize: 11
                }
                Item { Layout.fillHeight: true }
            }
        }
    }

    // The pairing sheet: a window of its own in front of this one while
    // showPairingSheet holds; closing it turns the flag off again.
    readonly property bool pairingSheetShown: vm.showPairingSheet
    onPairingSheetShownChanged: {
        if (pairingSheetShown)
            ContentServices.openPairingSheet(vm.pairingManager, vm, root.Window.window)
    }
}
