// The "Pair New Phone" sheet: the method tabs, the QR code with its
// countdown, the PIN entry, the address fields, the state lines and the
// button row. Every action calls the view-model `vm`.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Quillor.Pairing

Rectangle {
    id: root
    required property PairingViewModel vm
    readonly property color secondaryColor: "#6e6e73"
    readonly property color successColor: "#1e8e3e"
    readonly property color failureColor: "#d70015"
    readonly property int captionSize: 11
    readonly property int calloutSize: 13

    implicitWidth: 500
    implicitHeight: 600
    color: palette.window

    SystemPalette { id: palette }

    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: root.vm.pressDefault()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: root.vm.cancel()
    }

    // The address row of both tabs: address, ":", port.
    component AddressRow: RowLayout {
        Layout.fillWidth: true
        TextField {
            objectName: "addressField"
            Layout.fillWidth: true
            placeholderText: "IP Address (e.g. 192.168.1.100)"
            text: root.vm.address
            onTextEdited: root.vm.address = text
        }
        Label { text: ":" }
        TextField {
            objectName: "portField"
            Layout.preferredWidth: 70
            placeholderText: "Port"
            text: root.vm.portText
            onTextEdited: root.vm.portText = text
        }
    }

    // A filled green circle with a check mark.
    component CheckMark: Rectangle {
        implicitWidth: 14
        implicitHeight: 14
        radius: 7
        color: root.successColor
        Text {
            anchors.centerIn: parent
            text: "\u2713"
            color: "white"
            font.pixelSize: 10
            font.bold: true
        }
    }

    // A small clock face.
    component ClockSymbol: Rectangle {
        implicitWidth: 12
        implicitHeight: 12
        radius: 6
        color: "transparent"
        border.color: root.secondaryColor
        border.width: 1.5
        Rectangle { x: 5.25; y: 2.5; width: 1.5; height: 4; color: root.secondaryColor }
        Rectangle { x: 5.25; y: 5.25; width: 3.5; height: 1.5; color: root.secondaryColor }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        Label {
            text: "Pair New Phone"
            font.pixelSize: 22
            font.bold: true
            Layout.bottomMargin: 2
        }

        TabBar {
            id: methodPicker
            objectName: "methodPicker"
            Accessible.name: "Method"
            Layout.fillWidth: true
            currentIndex: root.vm.selectedTab
            onCurrentIndexChanged: root.vm.selectedTab = currentIndex
            Repeater {
                model: root.vm.tabTitles
                TabButton {
                    required property string modelData
                    text: modelData
                }
            }
        }

        // The QR tab.
        ColumnLayout {
            objectName: "qrTab"
            visible: root.vm.selectedTab === 0
            Layout.fillWidth: true
            spacing: 12

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Show this QR code to your phone"
                font.pixelSize: root.calloutSize
                color: root.secondaryColor
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 200
                implicitHeight: 200
                radius: 8
                color: "white"
                clip: true
                QrCode {
                    id: qrCode
                    objectName: "qrCode"
                    anchors.fill: parent
                    text: root.vm.qrPayload
                    visible: available
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: !qrCode.available
                    running: visible
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                ClockSymbol {}
                Label {
                    objectName: "expiryLabel"
                    text: "Expires in " + root.vm.qrTimeString
                    font.pixelSize: root.captionSize
                    color: root.vm.qrSecondsRemaining > 59 ? root.secondaryColor : root.failureColor
                }
                Button {
                    text: "Regenerate"
                    flat: true
                    font.pixelSize: root.captionSize
                    onClicked: root.vm.regenerateQR()
                }
            }
            GroupBox {
                title: "Phone Connection"
                Layout.fillWidth: true
                topPadding: font.pixelSize + 12
                bottomPadding: 8
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    RowLayout {
                        visible: root.vm.isDiscovering && root.vm.address === ""
                        spacing: 6
                        BusyIndicator {
                            implicitWidth: 16
                            implicitHeight: 16
                            running: parent.visible
                        }
                        Label {
                            text: "Searching for phone on local network..."
                            font.pixelSize: root.captionSize
                            color: root.secondaryColor
                        }
                    }
                    RowLayout {
                        visible: !(root.vm.isDiscovering && root.vm.address === "")
                                 && root.vm.hasDiscoveredName && root.vm.address !== ""
                        spacing: 4
                        CheckMark {}
                        Label {
                            text: "Found " + root.vm.discoveredName + " at " + root.vm.address
                            font.pixelSize: root.captionSize
                            color: root.successColor
                        }
                    }
                    Label {
                        text: "Or enter the phone's IP manually:"
                        font.pixelSize: root.captionSize
                        color: root.secondaryColor
                    }
                    AddressRow {}
                }
            }
        }

        // The PIN tab.
        ColumnLayout {
            objectName: "pinTab"
            visible: root.vm.selectedTab === 1
            Layout.fillWidth: true
            spacing: 12

            GroupBox {
                title: "Phone Address"
                Layout.fillWidth: true
                topPadding: font.pixelSize + 12
                bottomPadding: 8
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    AddressRow {}
                }
            }
            GroupBox {
                title: "PIN Code"
                Layout.fillWidth: true
                topPadding: font.pixelSize + 12
                bottomPadding: 8
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 4
                    Label {
                        text: "Enter the 6-digit PIN shown on your phone"
                        font.pixelSize: root.captionSize
                        color: root.secondaryColor
                    }
                    TextField {
                        objectName: "pinField"
                        Layout.preferredWidth: 180
                        placeholderText: "000000"
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: 28
                        font.weight: Font.Medium
                        text: root.vm.pin
                        onTextEdited: root.vm.pin = text
                    }
                }
            }
        }

        RowLayout {
            objectName: "waitingRow"
            visible: root.vm.isWaitingForPhoneScan
            spacing: 8
            BusyIndicator {
                implicitWidth: 16
                implicitHeight: 16
                running: parent.visible
            }
            Label {
                text: "Waiting for phone to scan QR code..."
                font.pixelSize: root.calloutSize
                color: "#f56300"
            }
        }

        Label {
            objectName: "errorLabel"
            visible: root.vm.hasError
            Layout.fillWidth: true
            text: root.vm.errorMessage
            wrapMode: Text.Wrap
            font.pixelSize: root.calloutSize
            color: root.failureColor
        }

        RowLayout {
            objectName: "successRow"
            visible: root.vm.pairingSuccess
            spacing: 6
            CheckMark {}
            Label {
                text: "Paired with " + root.vm.pairedName
                font.pixelSize: root.calloutSize
                color: root.successColor
            }
        }

        Label {
            objectName: "pairedNoteLabel"
            visible: root.vm.pairingSuccess && root.vm.pairedNote.length > 0
            Layout.fillWidth: true
            text: root.vm.pairedNote
            wrapMode: Text.Wrap
            font.pixelSize: root.calloutSize
            color: "#f56300"
        }

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 8
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: root.vm.cancel()
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                visible: root.vm.isPairing
                running: visible
                implicitWidth: 20
                implicitHeight: 20
                Layout.rightMargin: 8
            }
            Button {
                objectName: "primaryButton"
                readonly property bool stopsWaiting: root.vm.selectedTab === 0
                                                     && root.vm.isWaitingForPhoneScan
                text: root.vm.selectedTab === 1 ? "Pair"
                                                : (stopsWaiting ? "Stop Waiting" : "Pair via QR")
                highlighted: !stopsWaiting
                enabled: stopsWaiting
                         || (root.vm.selectedTab === 1 ? root.vm.canPairPin : root.vm.canPairQR)
                onClicked: {
                    if (stopsWaiting)
                        root.vm.stopQRPolling()
                    else if (root.vm.selectedTab === 1)
                        root.vm.startPinPairing()
                    else
                        root.vm.startQRPairing()
                }
            }
        }
    }
}
