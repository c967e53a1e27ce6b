// The main window's root: the tab content follows appState.selectedTab
// (0 Dashboard, 1 Todos, 2 Tasks, 3 Settings).
import QtQuick

Rectangle {
    id: root
    color: sysPalette.window
    implicitWidth: 640
    implicitHeight: 380

    SystemPalette { id: sysPalette }

    Text {
        anchors.centerIn: parent
        color: sysPalette.windowText
        text: ["Dashboard", "Todos", "Tasks", "Settings"][appState.selectedTab] ?? ""
    }
}
