// A system symbol from the app's icon table, drawn in one colour.
import QtQuick

Item {
    property string name
    property color tint: "black"
    property int size: 14

    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        sourceSize: Qt.size(parent.size * 2, parent.size * 2)
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: parent.name.length > 0 ? Icons.source(parent.name, parent.tint) : ""
    }
}
