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

    // The height of a line of the tab's text.
    FontMetrics {
        id: lineMetrics
        font.pixelSize: root.calloutSize
    }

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
            id: sheetTitle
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

            // A new message comes into view wherever it lands (below the
            // visible part on a small screen), and the wait for the phone's
            // scan brings the QR code into view whole with the waiting line
            // (the code is what the phone must see): the middle follows
            // them through the layout passes that place them and grow the
            // sheet, until the reader scrolls or changes the tab. What is
            // followed is the stretch from the top of its first item to the
            // bottom of its last.
            property var followed: []
            property real followedY: -1
            readonly property string errorText: root.vm.hasError ? root.vm.errorMessage : ""
            readonly property bool waiting: root.vm.isWaitingForPhoneScan
            readonly property int tab: root.vm.selectedTab
            onErrorTextChanged: {
                if (errorText.length > 0)
                    follow([errorLabel])
                else if (followed.indexOf(errorLabel) >= 0)
                    followed = []
            }
            onWaitingChanged: {
                if (waiting && tab === 0)
                    follow([qrCodeBox, waitingRow])
                else if (followed.indexOf(waitingRow) >= 0)
                    followed = []
            }
            onTabChanged: followed = []
            Component.onCompleted: if (waiting && tab === 0) follow([qrCodeBox, waitingRow])
            Connections {
                target: middle.contentItem
                function onContentYChanged() {
                    if (Math.abs(middle.contentItem.contentY - middle.followedY) > 0.5)
                        middle.followed = []
                }
                function onHeightChanged() { middle.showFollowed() }
                function onContentHeightChanged() { middle.showFollowed() }
            }
            function follow(items) {
                followedY = contentItem.contentY
                followed = items
                showFollowed()
            }
            function showFollowed() {
                let top = Infinity
                let bottom = -Infinity
                for (const item of followed) {
                    if (!item.visible)
                        continue
                    const at = item.mapToItem(middleColumn, 0, 0)
                    top = Math.min(top, at.y)
                    bottom = Math.max(bottom, at.y + item.height)
                }
                if (top > bottom)
                    return
                const view = contentItem
                let y = view.contentY
                if (bottom > y + view.height)
                    y = bottom - view.height
                if (top < y)
                    y = top
                y = Math.max(0, Math.min(y, view.contentHeight - view.height))
                followedY = y
                view.contentY = y
            }

            // Whether the room for the middle (what the sheet leaves between
            // the picker and the buttons) is too short for the QR code with
            // a line under it (a small screen): the tab's lines then go
            // beside the code, so that the code shows whole with the
            // waiting line. Measured from the sheet, not from the middle,
            // whose height follows its content.
            readonly property real room: root.height - 2 * content.anchors.margins
                                         - sheetTitle.height - sheetTitle.Layout.bottomMargin
                                         - methodPicker.height - buttonRow.height
                                         - spaceAboveButtons.Layout.minimumHeight - 4 * content.spacing
            readonly property bool codeBesideLines:
                room < fullCodeSize + qrCodeArea.rowSpacing + Math.ceil(lineMetrics.height)
            // The code's side: 200 points, and on a screen too small for
            // that beside its lines as much as the room gives, down to 120
            // (which a phone's camera still reads).
            readonly property int fullCodeSize: 200
            readonly property int codeSize: codeBesideLines
                                            ? Math.max(120, Math.min(fullCodeSize, Math.floor(room)))
                                            : fullCodeSize

            ColumnLayout {
                id: middleColumn
                width: middle.availableWidth
                spacing: 14

                // The QR tab: the code, the waiting line and the countdown
                // (under the code, or beside it on a small screen), then the
                // phone's address.
                ColumnLayout {
                    objectName: "qrTab"
                    visible: root.vm.selectedTab === 0
                    Layout.fillWidth: true
                    spacing: 12

                    Text {
                        visible: !middle.codeBesideLines
                        Layout.alignment: Qt.AlignHCenter
                        text: "Show this QR code to your phone"
                        font.pixelSize: root.calloutSize
                        color: UiColors.secondary
                    }
                    GridLayout {
                        id: qrCodeArea
                        objectName: "qrCodeArea"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: middleColumn.width
                        columns: middle.codeBesideLines ? 2 : 1
                        columnSpacing: 16
                        rowSpacing: 12
                        onYChanged: middle.showFollowed()
                        Rectangle {
                            id: qrCodeBox
                            objectName: "qrCodeBox"
                            Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
                            implicitWidth: middle.codeSize
                            implicitHeight: middle.codeSize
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
                        ColumnLayout {
                            Layout.alignment: middle.codeBesideLines
                                              ? Qt.AlignLeft | Qt.AlignVCenter : Qt.AlignHCenter
                            Layout.fillWidth: middle.codeBesideLines
                            spacing: 12
                            Text {
                                visible: middle.codeBesideLines
                                Layout.fillWidth: true
                                text: "Show this QR code to your phone"
                                wrapMode: Text.Wrap
                                font.pixelSize: root.calloutSize
                                color: UiColors.secondary
                            }
                            // The wait for the phone to scan the code: a
                            // line of the QR tab, by the code it is about.
                            RowLayout {
                                id: waitingRow
                                objectName: "waitingRow"
                                visible: root.vm.isWaitingForPhoneScan
                                Layout.alignment: middle.codeBesideLines ? Qt.AlignLeft
                                                                         : Qt.AlignHCenter
                                Layout.fillWidth: middle.codeBesideLines
                                spacing: 8
                                onVisibleChanged: middle.showFollowed()
                                onYChanged: middle.showFollowed()
                                Spinner {
                                    objectName: "waitingSpinner"
                                    size: 14
                                    tint: UiColors.orange
                                }
                                Text {
                                    objectName: "waitingLabel"
                                    Layout.fillWidth: middle.codeBesideLines
                                    text: "Waiting for phone to scan QR code..."
                                    wrapMode: Text.Wrap
                                    font.pixelSize: root.calloutSize
                                    color: UiColors.orange
                                }
                            }
                            RowLayout {
                                id: expiryRow
                                Layout.alignment: middle.codeBesideLines ? Qt.AlignLeft
                                                                         : Qt.AlignHCenter
                                spacing: 8
                                Symbol { name: "clock"; size: 12; tint: UiColors.secondary }
                                Text {
                                    objectName: "expiryLabel"
                                    text: "Expires in " + root.vm.qrTimeString
                                    font.pixelSize: root.captionSize
                                    color: root.vm.qrSecondsRemaining > 59 ? UiColors.secondary
                                                                           : UiColors.red
                                }
                                UiButton {
                                    objectName: "regenerateButton"
                                    text: "Regenerate"
                                    look: "borderless"
                                    controlSize: "mini"
                                    onClicked: root.vm.regenerateQR()
                                }
                            }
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
                                text: "Found " + root.vm.discoveredName + " at " + root.vm.shownAddress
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
                        objectName: "pairedLabel"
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
            id: spaceAboveButtons
            Layout.fillHeight: true
            Layout.minimumHeight: 8
        }

        RowLayout {
            id: buttonRow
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
