// The main window's root: the tab content follows appState.selectedTab
// (0 Dashboard, 1 Todos, 2 Tasks, 3 Settings).
import QtQuick

Rectangle {
    id: root
    color: sysPalette.window
    implicitWidth: 640
    implicitHeight: 380

    SystemPalette { id: sysPalette }

    // The objects the app publishes; the health checker and the pairing
    // manager may not be published yet.
    readonly property QtObject appStateObject: typeof appState !== "undefined" ? appState : null
    readonly property QtObject healthCheckerObject:
        typeof healthChecker !== "undefined" ? healthChecker : null
    readonly property QtObject pairingManagerObject:
        typeof pairingManager !== "undefined" ? pairingManager : null

    ContentView {
        anchors.fill: parent
        appState: root.appStateObject
        healthChecker: root.healthCheckerObject
        pairingManager: root.pairingManagerObject
    }
}
