// The main window's content: four tabs whose selection is the app state's
// selectedTab (0 Dashboard, 1 Todos, 2 Tasks, 3 Settings), both ways. Each
// tab's view-model comes from `content`; the settings form's once the tab
// has first shown.
import QtQuick
import QtQuick.Layouts
import Quillor.Ui

Rectangle {
    id: root
    required property MainContent content

    implicitWidth: 640
    implicitHeight: 380
    color: UiColors.windowBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SegmentedControl {
            id: bar
            objectName: "tabBar"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.bottomMargin: 2
            segments: [
                { title: "Dashboard", symbol: "gauge" },
                { title: "Todos", symbol: "checklist.checked" },
                { title: "Tasks", symbol: "gearshape.2" },
                { title: "Settings", symbol: "gear" }
            ]
            currentIndex: root.content.selectedTab
            onActivated: index => root.content.selectedTab = index
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: root.content.selectedTab

            DashboardView {
                objectName: "dashboardView"
                viewModel: root.content.dashboard
            }
            TodoListView {
                objectName: "todoListView"
                viewModel: root.content.todos
            }
            TaskListView {
                objectName: "taskListView"
                viewModel: root.content.tasks
            }
            Loader {
                objectName: "settingsLoader"
                active: root.content.settings !== null
                sourceComponent: SettingsView {
                    viewModel: root.content.settings
                }
            }
        }
    }
}
