import QtQuick
import QtQuick.Layouts
import Yarvel.Studio

// The play screen stacked above the terminal panel.
ColumnLayout {
    id: root
    required property PlaygroundViewModel playground
    spacing: 0

    Loader {
        Layout.fillWidth: true
        Layout.fillHeight: true
        // A new screen model (a new setup) makes a new play screen.
        sourceComponent: RobotSceneView {
            screen: root.playground.screen
        }
        active: root.playground.screen !== null
    }

    TerminalPanel {
        Layout.fillWidth: true
        Layout.preferredHeight: implicitHeight
        availableHeight: root.height
    }
}
