// A row of segments in a rounded grey track, the chosen one raised in
// white: the main window's tabs and the pairing sheet's method picker.
// `segments` lists { title, symbol } (symbol may be empty); a click emits
// activated(index); the owner decides currentIndex.
import QtQuick
import QtQuick.Templates as T
import Quillor.Ui

Rectangle {
    id: control
    property var segments: []
    property int currentIndex: 0
    // Every segment as wide as the widest, or each as wide as its title.
    property bool equalWidths: false
    signal activated(int index)

    implicitHeight: 26
    implicitWidth: {
        let total = 0
        let widest = 0
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (!item)
                continue
            total += item.implicitWidth
            widest = Math.max(widest, item.implicitWidth)
        }
        return (equalWidths ? widest * repeater.count : total) + 4
    }
    radius: 7
    color: UiColors.controlPressed

    Row {
        id: segmentsRow
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            id: repeater
            model: control.segments
            T.AbstractButton {
                id: segment
                required property var modelData
                required property int index
                readonly property bool chosen: index === control.currentIndex
                objectName: "segment-" + index
                text: modelData.title
                height: segmentsRow.height
                width: control.equalWidths ? segmentsRow.width / repeater.count
                                           : implicitWidth
                implicitWidth: content.implicitWidth + 24
                hoverEnabled: true
                onClicked: control.activated(index)
                background: Rectangle {
                    radius: 5
                    color: segment.chosen ? UiColors.controlBackground
                           : segment.down ? Qt.darker(UiColors.controlPressed, 1.05)
                           : "transparent"
                    border.width: segment.chosen ? 1 : 0
                    border.color: UiColors.separator
                }
                contentItem: Item {
                    Row {
                        id: content
                        anchors.centerIn: parent
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: (segment.modelData.symbol || "").length > 0
                            name: segment.modelData.symbol || ""
                            size: 13
                            tint: segment.chosen ? UiColors.accent : UiColors.secondary
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: segment.text
                            font.pixelSize: 12
                            font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                            color: UiColors.primary
                        }
                    }
                }
            }
        }
    }
}
