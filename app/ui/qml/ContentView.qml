// The main window's content: four tabs whose selection is the app state's
// selectedTab (0 Dashboard, 1 Todos, 2 Tasks, 3 Settings), both ways.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: root
    property HealthChecker healthChecker
    property PairingManager pairingManager
    property QtObject appState

    color: UiColors.windowBackground

    readonly property var tabs: [
        { title: "Dashboard", symbol: "gauge" },
        { title: "Todos", symbol: "checklist.checked" },
        { title: "Tasks", symbol: "gearshape.2" },
        { title: "Settings", symbol: "gear" }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: bar
            objectName: "tabBar"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            currentIndex: root.appState ? root.appState.selectedTab : 0
            onCurrentIndexChanged: {
                if (root.appState && root.appState.selectedTab !== currentIndex)
                    root.appState.selectedTab = currentIndex
            }
            Repeater {
                model: root.tabs
                TabButton {
                    id: tab
                    required property var modelData
                    text: modelData.title
                    width: implicitWidth
                    font.pixelSize: 12
                    contentItem: Row {
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: tab.modelData.symbol
                            tint: UiColors.primary
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: tab.text
                            font: tab.font
                            color: UiColors.primary
                        }
                    }
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: bar.currentIndex

            DashboardView {
                objectName: "dashboardView"
                healthChecker: root.healthChecker
                pairingManager: root.pairingManager
                appState: root.appState
            }
            TodoListView {
                objectName: "todoListView"
                healthChecker: root.healthChecker
            }
            TaskListView {
                objectName: "taskListView"
                healthChecker: root.healthChecker
            }
            // The settings form: made when the tab is first shown, over a
            // copy of the checker's configuration; each showing makes it
            // appear again.
            Loader {
                id: settingsLoader
                objectName: "settingsLoader"
                property HealthChecker healthChecker: root.healthChecker
                readonly property bool shown: bar.currentIndex === 3
                function show() {
                    if (!shown || !healthChecker)
                        return
                    if (!item) {
                        setSource("qrc:/quillor/settings/SettingsView.qml", {
                            viewModel: ContentServices.makeSettingsViewModel(healthChecker)
                        })
                    }
                    if (item)
                        item.viewModel.appear()
                }
                onShownChanged: show()
                onHealthCheckerChanged: show()
                Component.onCompleted: show()
            }
        }
    }
}
