// A titled group: the title above a white card with a thin edge, its
// content laid out top to bottom. The group boxes of the dashboard and the
// pairing sheet and the settings form's sections are all cards.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

ColumnLayout {
    id: card
    property string title
    // Space between the card's rows, and around them.
    property alias contentSpacing: body.spacing
    property int padding: 10
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 4

    Text {
        visible: card.title.length > 0
        text: card.title
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: UiColors.primary
        Layout.leftMargin: 2
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 2 * card.padding
        implicitWidth: body.implicitWidth + 2 * card.padding
        radius: 8
        color: UiColors.controlBackground
        border.color: UiColors.separator

        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: card.padding
            spacing: 8
        }
    }
}
