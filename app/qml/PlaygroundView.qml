import QtQuick
import QtQuick.Layouts
import Yarvel.Studio

// The play screen stacked above the terminal panel.
ColumnLayout {
    id: root
    required property PlaygroundViewModel playground
    spacing: 0

    // A new screen model (a new setup) replaces the play screen with all its state.
    Repeater {
        model: root.playground.screen ? [root.playground.screen] : []
        delegate: RobotSceneView {
            required property RobotSceneViewModel modelData
            Layout.fillWidth: true
            Layout.fillHeight: true
            screen: modelData
        }
    }

    TerminalPanel {
        Layout.fillWidth: true
        Layout.preferredHeight: implicitHeight
        availableHeight: root.height
    }
}
