// The Dashboard tab: connection state, a notice while config.json cannot
// be used, network details, paired phones. The content scrolls when the
// open network details make it taller than the window.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: root
    required property DashboardModel viewModel
    readonly property DashboardModel vm: viewModel

    ScrollPane {
        id: scroll
        objectName: "dashboardScroll"
        anchors.fill: parent

        contentHeight: column.y + column.implicitHeight

        // A press on the page beside its controls takes the focus, and with
        // it a selection in the addresses or the target, which then show
        // their cut line again.
        MouseArea {
            objectName: "dashboardBackground"
            width: scroll.availableWidth
            height: Math.max(scroll.contentHeight, scroll.availableHeight)
            onPressed: mouse => {
                forceActiveFocus()
                mouse.accepted = false
            }
        }

        ColumnLayout {
            id: column
            x: 16
            y: 12
            width: scroll.availableWidth - 32
            spacing: 12

            // Status bar. What a phone reports (its system, its name) is cut
            // to fit, a long text down to a few words' width, a short one
            // never.
            LaidOutRow {
                Layout.fillWidth: true
                spacing: 6
                Rectangle {
                    implicitWidth: 10; implicitHeight: 10; radius: 5
                    color: root.vm.stateColor
                }
                Text {
                    objectName: "headline"
                    text: root.vm.headline
                    font.pixelSize: 13
                    font.bold: true
                    color: UiColors.primary
                }
                Text {
                    objectName: "platformDot"
                    visible: root.vm.connected && root.vm.platformLabel.length > 0
                    text: "·"
                    color: UiColors.tertiary
                }
                Pill {
                    objectName: "platformPill"
                    visible: root.vm.connected && root.vm.platformLabel.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 80)
                    text: root.vm.platformLabel
                }
                Text {
                    objectName: "activePhoneDash"
                    visible: !root.vm.connected && root.vm.activePhoneName.length > 0
                    text: "—"
                    color: UiColors.secondary
                    font.pixelSize: 13
                }
                ElidedText {
                    objectName: "activePhoneName"
                    visible: !root.vm.connected && root.vm.activePhoneName.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 100)
                    text: root.vm.activePhoneName
                    color: UiColors.secondary
                    font.pixelSize: 13
                }
                // Why the dot is yellow while the headline names a state of
                // another colour.
                Pill {
                    objectName: "stateNote"
                    visible: root.vm.stateNote.length > 0
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: Math.min(implicitWidth, 80)
                    text: root.vm.stateNote
                    bold: true
                    textColor: UiColors.orange
                    color: Qt.rgba(UiColors.orange.r, UiColors.orange.g, UiColors.orange.b, 0.15)
                }
                Item { Layout.fillWidth: true }
            }

            Text {
                objectName: "configNotice"
                visible: root.vm.configNotice.length > 0
                Layout.fillWidth: true
                text: root.vm.configNotice
                wrapMode: Text.Wrap
                color: UiColors.red
                font.pixelSize: 11
            }

            Card {
                title: "Network"
                Layout.fillWidth: true
                contentSpacing: 4
                RowLayout {
                    spacing: 6
                    Symbol {
                        name: root.vm.connected ? "wifi" : "wifi.slash"
                        tint: root.vm.connected ? UiColors.green : UiColors.red
                    }
                    Text {
                        objectName: "networkHeader"
                        text: root.vm.connected ? "Connected via " + root.vm.pathLabel : "Disconnected"
                        color: root.vm.connected ? UiColors.primary : UiColors.red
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
                        name: detailsHeader.open ? "chevron.down" : "chevron.right"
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
                    StatusRow { label: "Bridge"; up: root.vm.bridgeRunning }
                    StatusRow { objectName: "webSocketRow"; label: "WebSocket"; up: root.vm.wsConnected }
                    LaidOutRow {
                        Layout.fillWidth: true
                        visible: root.vm.jobChannelNote.length > 0
                        ElidedText {
                            objectName: "jobChannelNote"
                            Layout.fillWidth: true
                            Layout.maximumWidth: implicitWidth
                            text: root.vm.jobChannelNote
                            font.pixelSize: 11
                            color: UiColors.red
                        }
                    }
                    LaidOutRow {
                        Layout.fillWidth: true
                        visible: root.vm.targetURL.length > 0
                        Text { text: "Target"; color: UiColors.secondary; font.pixelSize: 11 }
                        Item { Layout.fillWidth: true }
                        ElidedText {
                            objectName: "targetURL"
                            Layout.fillWidth: true
                            Layout.maximumWidth: implicitWidth
                            text: root.vm.targetURL
                            selectable: true
                            font.pixelSize: 11
                            color: UiColors.primary
                        }
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: UiColors.separator }
                    RowLayout {
                        Text { text: "Path"; color: UiColors.secondary; font.pixelSize: 11 }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: root.vm.connected ? root.vm.pathLabel : "Disconnected"
                            color: root.vm.connected ? UiColors.primary : UiColors.red
                            font.pixelSize: 11
                        }
                    }
                }
            }

            // As tall as its list: the phones, then the buttons.
            Card {
                objectName: "pairedPhones"
                title: "Paired Phones"
                Layout.fillWidth: true

                Text {
                    visible: root.vm.phones.length === 0
                    text: "No phones paired"
                    color: UiColors.tertiary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    font.pixelSize: 12
                }
                // At most 100 points high, and as many whole rows as fit
                // in that: a list that scrolls stops on a row's edge.
                Rectangle {
                    visible: root.vm.phones.length > 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(48, phoneList.shownHeight + 2)
                    radius: 4
                    border.color: UiColors.separator
                    color: UiColors.controlBackground
                    ListView {
                        id: phoneList
                        objectName: "phoneList"
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        model: root.vm.phones
                        boundsBehavior: Flickable.StopAtBounds
                        snapMode: ListView.SnapToItem
                        // The rows are alike: as many of them as the cap
                        // leaves room for, at least one.
                        readonly property real rowHeight: count > 0 ? contentHeight / count : 0
                        readonly property real shownHeight: rowHeight > 0
                            ? Math.min(contentHeight,
                                       Math.max(1, Math.floor(98 / rowHeight)) * rowHeight)
                            : 0
                        // Takes no press while all its rows show, so that
                        // one below them reaches the page.
                        interactive: contentHeight > height

                        // A phone just paired comes into view whole: the
                        // list follows it through the passes that add its
                        // row, grow the list and redraw the rows from newer
                        // state (which starts the list at its top again),
                        // until the reader scrolls the list.
                        property string revealedId: ""
                        property bool revealing: false
                        function reveal() {
                            if (revealedId.length === 0 || revealing)
                                return
                            const rows = root.vm.phones
                            for (let i = 0; i < rows.length; ++i) {
                                if (rows[i].deviceId === revealedId) {
                                    revealing = true
                                    positionViewAtIndex(i, ListView.Contain)
                                    revealing = false
                                    return
                                }
                            }
                        }
                        Connections {
                            target: root.vm
                            function onPhoneToReveal(deviceId) {
                                phoneList.revealedId = deviceId
                                phoneList.reveal()
                            }
                        }
                        onModelChanged: reveal()
                        onCountChanged: reveal()
                        onHeightChanged: reveal()
                        onContentHeightChanged: reveal()
                        onMovementStarted: revealedId = ""
                        delegate: PhoneRow {
                            id: phoneRow
                            width: phoneList.width
                            selected: phoneRow.modelData.deviceId === root.vm.selectedPhoneId
                            onClicked: root.vm.selectedPhoneId = phoneRow.modelData.deviceId
                        }
                    }
                }
                LaidOutRow {
                    spacing: 8
                    Layout.fillWidth: true
                    UiButton {
                        objectName: "screenshotButton"
                        text: "Screenshot"
                        symbol: "camera"
                        busy: root.vm.screenshotInProgress
                        enabled: root.vm.connected && !root.vm.screenshotInProgress
                        onClicked: root.vm.takeScreenshot()
                    }
                    Item { Layout.fillWidth: true }
                    UiButton {
                        objectName: "pairButton"
                        text: "Pair New Phone"
                        symbol: "plus"
                        look: "prominent"
                        onClicked: root.vm.showPairingSheet = true
                    }
                    UiButton {
                        objectName: "removeButton"
                        visible: root.vm.phones.length > 0
                        text: "Remove"
                        symbol: "trash"
                        look: "prominent"
                        destructive: true
                        enabled: root.vm.selectedPhoneId.length > 0
                        onClicked: root.vm.removeSelected()
                    }
                }
                Text {
                    objectName: "screenshotMessage"
                    visible: root.vm.screenshotMessage.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: root.vm.screenshotMessage
                    color: root.vm.screenshotSaved ? UiColors.green : UiColors.red
                    font.pixelSize: 11
                }
                Text {
                    objectName: "changeMessage"
                    visible: root.vm.changeMessage.length > 0
                    Layout.fillWidth: true
                    text: root.vm.changeMessage
                    wrapMode: Text.Wrap
                    color: root.vm.changeFailed ? UiColors.red : UiColors.orange
                    font.pixelSize: 11
                }
            }

            Item { implicitHeight: 4 }
        }
    }
}
