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
                // At most 100 points high, and whole rows only, whatever
                // their heights (a line of Tibetan is taller than one of
                // Latin letters).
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
                        // Every row is made, so that each one's height is
                        // known (a few hundred phones at least).
                        cacheBuffer: 10000
                        // The height of each row, by index, as drawn.
                        property var rowHeights: []
                        function noteRowHeight(index, height) {
                            if (index < 0 || rowHeights[index] === height)
                                return
                            const heights = rowHeights.slice(0, count)
                            heights[index] = height
                            rowHeights = heights
                        }
                        // The rows from `first` on that fit in `room`
                        // together, one at least: their height.
                        function runFrom(first, room) {
                            let sum = 0
                            for (let i = first; i < rowHeights.length; ++i) {
                                const h = rowHeights[i] || 0
                                if (i > first && sum + h > room + 0.5)
                                    break
                                sum += h
                            }
                            return sum
                        }
                        // As high as the most rows that fit in the cap
                        // together, wherever they start: a resting list
                        // shows whole rows from its top one on and leaves
                        // the rest of its height empty.
                        readonly property real shownHeight: {
                            let most = 0
                            for (let i = 0; i < rowHeights.length; ++i)
                                most = Math.max(most, runFrom(i, 98))
                            return most
                        }
                        // Its end is the top of the first of the last rows
                        // that fit together: scrolled to its end, the list
                        // rests on a row's top as well.
                        bottomMargin: {
                            let total = 0
                            for (let i = 0; i < rowHeights.length; ++i)
                                total += rowHeights[i] || 0
                            for (let first = 0; first < rowHeights.length - 1
                                     && total > shownHeight + 0.5; ++first)
                                total -= rowHeights[first] || 0
                            return Math.max(0, shownHeight - total)
                        }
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
                                    restOnRowTop()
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
                        // A row cut by the top edge gives way to the one
                        // under it, which then tops the list.
                        function restOnRowTop() {
                            const top = itemAtIndex(indexAt(0, contentY + 0.5))
                            if (top !== null && top.y < contentY - 0.5)
                                contentY = Math.min(top.y + top.height,
                                                    contentHeight + bottomMargin - height + originY)
                        }
                        onModelChanged: reveal()
                        onCountChanged: {
                            if (rowHeights.length > count)
                                rowHeights = rowHeights.slice(0, count)
                            reveal()
                        }
                        onHeightChanged: reveal()
                        onContentHeightChanged: reveal()
                        onMovementStarted: revealedId = ""
                        delegate: PhoneRow {
                            id: phoneRow
                            width: phoneList.width
                            // Drawn, and pressed, only while whole in the
                            // list, but for the moment the list moves.
                            readonly property bool wholeInView:
                                y >= phoneList.contentY - 0.5
                                && y + height <= phoneList.contentY + phoneList.height + 0.5
                            opacity: wholeInView || phoneList.moving ? 1 : 0
                            enabled: wholeInView
                            onHeightChanged: phoneList.noteRowHeight(index, height)
                            Component.onCompleted: phoneList.noteRowHeight(index, height)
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
