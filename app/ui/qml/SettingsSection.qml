import QtQuick
import QtQuick.Layouts

// One titled group of the settings form.
ColumnLayout {
    id: section
    property string title
    default property alias rows: body.data

    spacing: 6
    Layout.fillWidth: true

    Text {
        text: section.title
        font.pixelSize: 13
        font.bold: true
        color: palette.windowText
        Layout.leftMargin: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 20
        radius: 8
        color: palette.base
        border.color: palette.mid
        border.width: 1

        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
        }
    }
}
