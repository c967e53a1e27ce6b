// A caption on a light rounded background (beside the headline: the
// phone's platform, why the dot is yellow), cut with "…" to the width its
// layout gives it and then whole in a tooltip.
import QtQuick
import Quillor.Ui

Rectangle {
    id: pill
    property alias text: label.text
    property alias textColor: label.color
    property alias bold: label.font.bold
    readonly property alias truncated: label.truncated

    radius: 4
    color: UiColors.pill
    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 4

    ElidedText {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 5
        anchors.rightMargin: 5
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        font.pixelSize: 10
        color: UiColors.primary
    }
}
