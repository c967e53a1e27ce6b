// An alert over its window: the window dims, and a card in its middle holds
// the bold title, the message wrapped into lines of about equal length, and
// one prominent "OK" that emits accepted().
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Quillor.Ui

T.Popup {
    id: alert
    property string title
    property string message
    signal accepted()

    // The widest the text may be: 360 points, less in a narrow window.
    readonly property real textRoom: Math.max(160, Math.min(360, (parent ? parent.width : 400) - 80))
    readonly property real textWidth: Math.max(
        TextFit.balancedWidth(message, messageText.font, textRoom),
        Math.min(textRoom, titleText.implicitWidth), 220)

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    closePolicy: T.Popup.NoAutoClose
    padding: 20
    topPadding: 18
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

    T.Overlay.modal: Rectangle { color: UiColors.dim }

    background: Item {
        // A soft edge under the card.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -1
            anchors.topMargin: 1
            anchors.bottomMargin: -3
            radius: 11
            color: Qt.rgba(0, 0, 0, 0.12)
        }
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: UiColors.controlBackground
            border.color: UiColors.separator
        }
    }

    contentItem: ColumnLayout {
        spacing: 8
        Text {
            id: titleText
            objectName: "alertTitle"
            Layout.preferredWidth: alert.textWidth
            text: alert.title
            wrapMode: Text.Wrap
            font.pixelSize: 13
            font.bold: true
            color: UiColors.primary
        }
        Text {
            id: messageText
            objectName: "alertMessage"
            Layout.preferredWidth: alert.textWidth
            text: alert.message
            wrapMode: Text.Wrap
            font.pixelSize: 12
            lineHeight: 1.1
            color: UiColors.primary
        }
        UiButton {
            objectName: "alertOK"
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 6
            Layout.minimumWidth: 72
            text: "OK"
            look: "prominent"
            onClicked: alert.accepted()
        }
    }
}
