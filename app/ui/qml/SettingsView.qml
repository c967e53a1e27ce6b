// The settings form: a refused save, Models, Integrations and Advanced,
// and the one alert for set-up outcomes. Everything it shows and does comes
// from `viewModel`, whose owner calls appear() each time the form is shown.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Item {
    id: view
    required property SettingsViewModel viewModel

    implicitWidth: 560
    implicitHeight: 720

    ScrollPane {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent

        ColumnLayout {
            id: form
            width: scroll.availableWidth
            spacing: 16

            Item { implicitHeight: 4 }

            // A save that config.json refused: shown until one goes through.
            Text {
                objectName: "saveError"
                visible: view.viewModel.saveError.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: view.viewModel.saveError
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: UiColors.red
            }

            Card {
                objectName: "modelsSection"
                title: "Models"
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                contentSpacing: 10

                Repeater {
                    model: view.viewModel.backendRows.length
                    delegate: SettingsBackendRow { viewModel: view.viewModel }
                }
            }

            Card {
                objectName: "integrationsSection"
                title: "Integrations"
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                contentSpacing: 10

                Repeater {
                    model: view.viewModel.clientRows.length
                    delegate: SettingsClientRow { viewModel: view.viewModel }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: UiColors.separator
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
                        Text { text: "Docker Runtime"; font.pixelSize: 13; color: UiColors.primary }
                        Symbol {
                            visible: dockerRuntime.rt.ready
                            name: "checkmark.circle.fill"
                            size: 15
                            tint: UiColors.green
                        }
                        Text {
                            visible: dockerRuntime.rt.ready
                            text: "Active"
                            font.pixelSize: 11
                            color: UiColors.secondary
                        }
                        Symbol {
                            visible: !dockerRuntime.rt.ready
                            name: "circle.dashed"
                            size: 15
                            tint: UiColors.secondary
                        }
                        Text {
                            visible: !dockerRuntime.rt.ready && !dockerRuntime.rt.detected
                            text: "Requires Docker Desktop with MCP plugin"
                            font.pixelSize: 11
                            color: UiColors.orange
                        }
                        Item { Layout.fillWidth: true }
                        UiButton {
                            objectName: "dockerRuntimeDisable"
                            visible: dockerRuntime.rt.ready
                            text: "Disable"
                            destructive: true
                            controlSize: "mini"
                            onClicked: view.viewModel.disableMcpServer("docker-mcp")
                        }
                        UiButton {
                            objectName: "dockerRuntimeEnable"
                            visible: !dockerRuntime.rt.ready && dockerRuntime.rt.detected
                            text: "Enable"
                            look: "prominent"
                            controlSize: "mini"
                            onClicked: view.viewModel.setupTool("docker-mcp")
                        }
                    }
                    Text {
                        objectName: "dockerRuntimeError"
                        visible: dockerRuntime.rt.error !== ""
                        text: dockerRuntime.rt.error
                        font.pixelSize: 11
                        color: UiColors.red
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                // Docker Services (PostgreSQL and the REST API for micro-apps)
                RowLayout {
                    id: dockerServices
                    Layout.fillWidth: true
                    spacing: 6
                    readonly property var ds: view.viewModel.dockerServices
                    ColumnLayout {
                        spacing: 1
                        Text { text: "Docker Services"; font.pixelSize: 13; color: UiColors.primary }
                        Text {
                            text: "PostgreSQL + REST API for app data"
                            font.pixelSize: 11
                            color: UiColors.secondary
                        }
                    }
                    Item { Layout.fillWidth: true }
                    Symbol {
                        visible: dockerServices.ds.enabled
                        name: "checkmark.circle.fill"
                        size: 15
                        tint: UiColors.green
                    }
                    UiButton {
                        objectName: "dockerServicesDisable"
                        visible: dockerServices.ds.enabled
                        text: "Disable"
                        destructive: true
                        controlSize: "mini"
                        onClicked: view.viewModel.setDockerServicesEnabled(false)
                    }
                    UiButton {
                        objectName: "dockerServicesEnable"
                        visible: !dockerServices.ds.enabled && dockerServices.ds.dockerFound
                        text: "Enable"
                        look: "prominent"
                        controlSize: "mini"
                        onClicked: view.viewModel.setDockerServicesEnabled(true)
                    }
                    Text {
                        visible: !dockerServices.ds.enabled && !dockerServices.ds.dockerFound
                        text: "Requires Docker Desktop"
                        font.pixelSize: 11
                        color: UiColors.orange
                    }
                }
                Repeater {
                    model: view.viewModel.extensionRows.length
                    delegate: SettingsExtensionRow { viewModel: view.viewModel }
                }
            }

            Card {
                objectName: "advancedSection"
                title: "Advanced"
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                contentSpacing: 10

                RowLayout {
                    Layout.fillWidth: true
                    Text { text: "Bridge Port"; font.pixelSize: 13; color: UiColors.primary }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "bridgePort"
                        text: view.viewModel.bridgePort
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: UiColors.secondary
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Text { text: "Log"; font.pixelSize: 13; color: UiColors.secondary }
                    ElidedText {
                        objectName: "logPath"
                        text: view.viewModel.logPath
                        font.pixelSize: 12
                        font.family: "monospace"
                        color: UiColors.secondary
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    UiButton {
                        objectName: "openLog"
                        text: "Open"
                        symbol: "doc.text"
                        controlSize: "mini"
                        onClicked: view.viewModel.openLog()
                    }
                }
            }

            Item { implicitHeight: 4 }
        }
    }

    Alert {
        objectName: "settingsAlert"
        title: view.viewModel.alertTitle
        message: view.viewModel.alertMessage
        visible: view.viewModel.showAlert
        onAccepted: view.viewModel.dismissAlert()
    }
}
