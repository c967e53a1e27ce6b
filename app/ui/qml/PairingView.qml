// The "Pair New Phone" sheet: the method picker, the QR code with its
// countdown, the PIN entry, the address fields, the state lines and the
// button row. Every action calls the view-model.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: root
    required property PairingViewModel viewModel
    readonly property PairingViewModel vm: viewModel
    readonly property int captionSize: 11
    readonly property int calloutSize: 12

    implicitWidth: 500
    // 600, or what the content needs with its margins (a long message).
    implicitHeight: Math.max(600, content.implicitHeight + 48)
    color: UiColors.windowBackground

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
        id: addressRow
        required property PairingViewModel vm
        Layout.fillWidth: true
        spacing: 6
        UiTextField {
            objectName: "addressField"
            Layout.fillWidth: true
            placeholderText: "IP Address (e.g. 192.168.1.100)"
            text: addressRow.vm.address
            onTextEdited: addressRow.vm.address = text
        }
        Text { text: ":"; font.pixelSize: 13; color: UiColors.secondary }
        UiTextField {
            objectName: "portField"
            Layout.preferredWidth: 70
            placeholderText: "Port"
            text: addressRow.vm.portText
            onTextEdited: addressRow.vm.portText = text
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        Text {
            objectName: "sheetTitle"
            text: "Pair New Phone"
            font.pixelSize: 20
            font.bold: true
            color: UiColors.primary
            Layout.bottomMargin: 2
        }

        SegmentedControl {
            id: methodPicker
            objectName: "methodPicker"
            Accessible.name: "Method"
            Layout.fillWidth: true
            equalWidths: true
            segments: root.vm.tabTitles.map(title => ({ title: title, symbol: "" }))
            currentIndex: root.vm.selectedTab
            onActivated: index => root.vm.selectedTab = index
        }

        // What lies between the picker and the buttons scrolls when the
        // sheet cannot grow any taller (a small screen), so that the title
        // and the buttons always stay in view. Its scroll bar sits in the
        // sheet's right margin, beside the content rather than over it.
        ScrollPane {
            id: middle
            objectName: "sheetScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.rightMargin: -14
            rightPadding: 14
            Layout.preferredHeight: Math.ceil(middleColumn.implicitHeight)
            Layout.maximumHeight: Math.ceil(middleColumn.implicitHeight)
            contentHeight: middleColumn.implicitHeight

            // A new message, or the wait for the phone's scan, comes into
            // view wherever it lands (below the visible part on a small
            // screen): the middle follows it through the layout passes that
            // place it and grow the sheet, until the reader scrolls or
            // changes the tab.
            property Item followed: null
            property real followedY: -1
            readonly property string errorText: root.vm.hasError ? root.vm.errorMessage : ""
            readonly property bool waiting: root.vm.isWaitingForPhoneScan
            readonly property int tab: root.vm.selectedTab
            onErrorTextChanged: {
                if (errorText.length > 0)
                    follow(errorLabel)
                else if (followed === errorLabel)
                    followed = null
            }
            onWaitingChanged: {
                if (waiting)
                    follow(waitingRow)
                else if (followed === waitingRow)
                    followed = null
            }
            onTabChanged: followed = null
            Component.onCompleted: if (waiting) follow(waitingRow)
            Connections {
                target: middle.contentItem
                function onContentYChanged() {
                    if (Math.abs(middle.contentItem.contentY - middle.followedY) > 0.5)
                        middle.followed = null
                }
                function onHeightChanged() { middle.showFollowed() }
                function onContentHeightChanged() { middle.showFollowed() }
            }
            function follow(item) {
                followedY = contentItem.contentY
                followed = item
                showFollowed()
            }
            function showFollowed() {
                if (followed === null || !followed.visible)
                    return
                const view = contentItem
                const top = followed.y
                const bottom = top + followed.height
                let y = view.contentY
                if (bottom > y + view.height)
                    y = bottom - view.height
                if (top < y)
                    y = top
                y = Math.max(0, Math.min(y, view.contentHeight - view.height))
                followedY = y
                view.contentY = y
            }

            ColumnLayout {
                id: middleColumn
                width: middle.availableWidth
                spacing: 14

                // The QR tab.
                ColumnLayout {
                    objectName: "qrTab"
                    visible: root.vm.selectedTab === 0
                    Layout.fillWidth: true
                    spacing: 12

                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Show this QR code to your phone"
                        font.pixelSize: root.calloutSize
                        color: UiColors.secondary
                    }
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 200
                        implicitHeight: 200
                        radius: 8
                        color: "white"
                        border.color: UiColors.separator
                        clip: true
                        QrCode {
                            id: qrCode
                            objectName: "qrCode"
                            anchors.fill: parent
                            anchors.margins: 1
                            text: root.vm.qrPayload
                            visible: available
                        }
                        Spinner {
                            anchors.centerIn: parent
                            visible: !qrCode.available
                            size: 24
                        }
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 8
                        Symbol { name: "clock"; size: 12; tint: UiColors.secondary }
                        Text {
                            objectName: "expiryLabel"
                            text: "Expires in " + root.vm.qrTimeString
                            font.pixelSize: root.captionSize
                            color: root.vm.qrSecondsRemaining > 59 ? UiColors.secondary : UiColors.red
                        }
                        UiButton {
                            objectName: "regenerateButton"
                            text: "Regenerate"
                            look: "borderless"
                            controlSize: "mini"
                            onClicked: root.vm.regenerateQR()
                        }
                    }
                    Card {
                        title: "Phone Connection"
                        Layout.fillWidth: true
                        RowLayout {
                            objectName: "searchingRow"
                            visible: root.vm.isDiscovering && root.vm.address === ""
                            spacing: 6
                            Spinner { objectName: "searchingSpinner"; size: 14 }
                            Text {
                                text: "Searching for phone on local network..."
                                font.pixelSize: root.captionSize
                                color: UiColors.secondary
                            }
                        }
                        RowLayout {
                            visible: !(root.vm.isDiscovering && root.vm.address === "")
                                     && root.vm.hasDiscoveredName && root.vm.address !== ""
                            Layout.fillWidth: true
                            spacing: 4
                            Symbol { name: "checkmark.circle.fill"; size: 13; tint: UiColors.green }
                            Text {
                                objectName: "foundLabel"
                                Layout.fillWidth: true
                                text: "Found " + root.vm.discoveredName + " at " + root.vm.address
                                elide: Text.ElideRight
                                font.pixelSize: root.captionSize
                                color: UiColors.green
                            }
                        }
                        Text {
                            text: "Or enter the phone's IP manually:"
                            font.pixelSize: root.captionSize
                            color: UiColors.secondary
                        }
                        AddressRow { vm: root.vm }
                    }
                }

                // The PIN tab.
                ColumnLayout {
                    objectName: "pinTab"
                    visible: root.vm.selectedTab === 1
                    Layout.fillWidth: true
                    spacing: 12

                    Card {
                        title: "Phone Address"
                        Layout.fillWidth: true
                        AddressRow { vm: root.vm }
                    }
                    Card {
                        title: "PIN Code"
                        Layout.fillWidth: true
                        contentSpacing: 4
                        Text {
                            text: "Enter the 6-digit PIN shown on your phone"
                            font.pixelSize: root.captionSize
                            color: UiColors.secondary
                        }
                        UiTextField {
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

                RowLayout {
                    id: waitingRow
                    objectName: "waitingRow"
                    visible: root.vm.isWaitingForPhoneScan
                    spacing: 8
                    onVisibleChanged: middle.showFollowed()
                    onYChanged: middle.showFollowed()
                    Spinner { objectName: "waitingSpinner"; size: 14; tint: UiColors.orange }
                    Text {
                        text: "Waiting for phone to scan QR code..."
                        font.pixelSize: root.calloutSize
                        color: UiColors.orange
                    }
                }

                Text {
                    id: errorLabel
                    objectName: "errorLabel"
                    visible: root.vm.hasError
                    Layout.fillWidth: true
                    text: root.vm.errorMessage
                    wrapMode: Text.Wrap
                    font.pixelSize: root.calloutSize
                    color: UiColors.red
                    onVisibleChanged: middle.showFollowed()
                    onYChanged: middle.showFollowed()
                    onHeightChanged: middle.showFollowed()
                }

                RowLayout {
                    objectName: "successRow"
                    visible: root.vm.pairingSuccess
                    Layout.fillWidth: true
                    spacing: 6
                    Symbol { name: "checkmark.circle.fill"; size: 14; tint: UiColors.green }
                    Text {
                        Layout.fillWidth: true
                        text: "Paired with " + root.vm.pairedName
                        elide: Text.ElideRight
                        font.pixelSize: root.calloutSize
                        color: UiColors.green
                    }
                }

                Text {
                    objectName: "pairedNoteLabel"
                    visible: root.vm.pairingSuccess && root.vm.pairedNote.length > 0
                    Layout.fillWidth: true
                    text: root.vm.pairedNote
                    wrapMode: Text.Wrap
                    font.pixelSize: root.calloutSize
                    color: UiColors.orange
                }

            }
        }

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 8
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            UiButton {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: root.vm.cancel()
            }
            Item { Layout.fillWidth: true }
            Spinner {
                objectName: "pairingSpinner"
                visible: root.vm.isPairing
                size: 16
            }
            UiButton {
                objectName: "primaryButton"
                readonly property bool stopsWaiting: root.vm.selectedTab === 0
                                                     && root.vm.isWaitingForPhoneScan
                text: root.vm.selectedTab === 1 ? "Pair"
                                                : (stopsWaiting ? "Stop Waiting" : "Pair via QR")
                look: stopsWaiting ? "bordered" : "prominent"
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
