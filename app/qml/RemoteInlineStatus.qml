import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The compact one-row status of a client, optionally after the robot's name.
RowLayout {
    id: root
    required property var client
    property string robotName: ""
    property bool relayOnly: false
    property int fontSize: 15
    readonly property string line: client ? client.inlineLineText(relayOnly) : ""
    readonly property bool busy: client && (client.statusKind === "pairing" || client.statusKind === "connecting")
    readonly property bool live: client && (client.statusKind === "connected" || client.statusKind === "waiting" || client.statusKind === "warmingUp")
    objectName: "remote.inlineStatus"
    Accessible.name: "remote.inlineStatus"
    visible: line.length > 0
    spacing: 6

    BusyIndicator {
        visible: root.busy
        running: visible
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
    }
    Text {
        Layout.fillWidth: true
        text: root.robotName.length > 0 ? root.robotName + ": " + root.line : root.line
        color: root.client && root.client.statusKind === "disconnected" ? "#e5484d"
               : root.live ? "#46a758" : "#f2f2f2"
        font.pixelSize: root.fontSize
        wrapMode: Text.Wrap
    }
}
