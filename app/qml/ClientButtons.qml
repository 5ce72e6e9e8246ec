import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Connect while idle; otherwise Disconnect, and Retry while disconnected.
RowLayout {
    id: root
    required property var client
    required property bool canConnect
    signal connectRequested()

    Button {
        objectName: "remote.connect"
        Accessible.name: "remote.connect"
        visible: root.client.statusKind === "idle"
        text: "Connect"
        highlighted: true
        enabled: root.canConnect
        onClicked: root.connectRequested()
    }
    Button {
        objectName: "remote.disconnect"
        Accessible.name: "remote.disconnect"
        visible: root.client.statusKind !== "idle"
        text: "Disconnect"
        palette.buttonText: "#e5484d"
        onClicked: root.client.disconnectClient()
    }
    Button {
        objectName: "remote.retry"
        visible: root.client.statusKind === "disconnected"
        text: "Retry"
        onClicked: root.connectRequested()
    }
}
