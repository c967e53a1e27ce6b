import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings form: a refused save, Models, Integrations and Advanced,
// and the one alert for set-up outcomes. Everything it shows and does comes
// from `viewModel` (a SettingsViewModel); call viewModel.appear() each time
// it is shown.
Item {
    id: view
    required property var viewModel

    implicitWidth: 560
    implicitHeight: 720

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            id: form
            width: scroll.availableWidth
            spacing: 16

            Item { implicitHeight: 4 }

            // A save that config.json refused: shown until one goes through.
            Label {
                objectName: "saveError"
                visible: view.viewModel.saveError.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: view.viewModel.saveError
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: "#d93025"
            }

            SettingsSection {
                objectName: "modelsSection"
                title: "Models"
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                Repeater {
                    model: view.viewModel.backendRows.length
                    delegate: SettingsBackendRow { viewModel: view.viewModel }
                }
            }

            SettingsSection {
                objectName: "integrationsSection"
                title: "Integrations"
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                Repeater {
                    model: view.viewModel.clientRows.length
                    delegate: SettingsClientRow { viewModel: view.viewModel }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: palette.mid
                }
                // Docker Runtime (the Docker MCP gateway); its error on a line
                // of its own so that a long one wraps instead of widening the form.
                ColumnLayout {
                    id: dockerRuntime
                    Layout.fillWidth: true
                    spacing: 2
                    readonly property var rt: view.viewModel.dockerRuntime
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Label { text: "Docker Runtime"; font.pixelSize: 13 }
                        SettingsSymbol {
                            visible: dockerRuntime.rt.ready
                            name: "checkmark.circle.fill"
                            color: "#34a853"
                        }
                        Label {
                            visible: dockerRuntime.rt.ready
                            text: "Active"
                            font.pixelSize: 11
                            color: palette.placeholderText
                        }
                        SettingsSymbol {
                            visible: !dockerRuntime.rt.ready
                            name: "circle.dashed"
                            color: palette.mid
                        }
                        Label {
                            visible: !dockerRuntime.rt.ready && !dockerRuntime.rt.detected
                            text: "Requires Docker Desktop with MCP plugin"
                            font.pixelSize: 11
                            color: "#e67e00"
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "dockerRuntimeDisable"
                            visible: dockerRuntime.rt.ready
                            text: "Disable"
                            font.pixelSize: 11
                            palette.buttonText: "#d93025"
                            onClicked: view.viewModel.disableMcpServer("docker-mcp")
                        }
                        Button {
                            objectName: "dockerRuntimeEnable"
                            visible: !dockerRuntime.rt.ready && dockerRuntime.rt.detected
                            text: "Enable"
                            highlighted: true
                            font.pixelSize: 11
                            onClicked: view.viewModel.setupTool("docker-mcp")
                        }
                    }
                    Label {
                        objectName: "dockerRuntimeError"
                        visible: dockerRuntime.rt.error !== ""
                        text: dockerRuntime.rt.error
                        font.pixelSize: 11
                        color: "#d93025"
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                // Docker Services (PostgreSQL and the REST API for micro-apps)
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    readonly property var ds: view.viewModel.dockerServices
                    ColumnLayout {
                        spacing: 1
                        Label { text: "Docker Services"; font.pixelSize: 13 }
                        Label {
                            text: "PostgreSQL + REST API for app data"
                            font.pixelSize: 11
                            color: palette.placeholderText
                        }
                    }
                    Item { Layout.fillWidth: true }
                    SettingsSymbol {
                        visible: parent.ds.enabled
                        name: "checkmark.circle.fill"
                        color: "#34a853"
                    }
                    Button {
                        objectName: "dockerServicesDisable"
                        visible: parent.ds.enabled
                        text: "Disable"
                        font.pixelSize: 11
                        palette.buttonText: "#d93025"
                        onClicked: view.viewModel.setDockerServicesEnabled(false)
                    }
                    Button {
                        objectName: "dockerServicesEnable"
                        visible: !parent.ds.enabled && parent.ds.dockerFound
                        text: "Enable"
                        highlighted: true
                        font.pixelSize: 11
                        onClicked: view.viewModel.setDockerServicesEnabled(true)
                    }
                    Label {
                        visible: !parent.ds.enabled && !parent.ds.dockerFound
                        text: "Requires Docker Desktop"
                        font.pixelSize: 11
                        color: "#e67e00"
                    }
                }
                Repeater {
                    model: view.viewModel.extensionRows.length
                    delegate: SettingsExtensionRow { viewModel: view.viewModel }
                }
            }

            SettingsSection {
                objectName: "advancedSection"
                title: "Advanced"
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "Bridge Port"; font.pixelSize: 13 }
                    Item { Layout.fillWidth: true }
                    Label {
                        objectName: "bridgePort"
                        text: view.viewModel.bridgePort
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: palette.placeholderText
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Label { text: "Log"; font.pixelSize: 13; color: palette.placeholderText }
                    Label {
                        objectName: "logPath"
                        text: view.viewModel.logPath
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: palette.placeholderText
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "openLog"
                        text: "\u2630 Open"
                        font.pixelSize: 11
                        onClicked: view.viewModel.openLog()
                    }
                }
            }

            Item { implicitHeight: 4 }
        }
    }

    Connections {
        target: view.viewModel
        function onAlertChanged() {
            if (view.viewModel.showAlert)
                alert.open()
            else
                alert.close()
        }
    }

    Dialog {
        id: alert
        objectName: "settingsAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(420, view.width - 40)
        title: view.viewModel.alertTitle
        closePolicy: Popup.NoAutoClose
        standardButtons: Dialog.Ok
        onAccepted: view.viewModel.dismissAlert()
        Component.onCompleted: if (view.viewModel.showAlert) open()

        Label {
            objectName: "alertMessage"
            width: parent.width
            text: view.viewModel.alertMessage
            wrapMode: Text.Wrap
        }
    }
}
