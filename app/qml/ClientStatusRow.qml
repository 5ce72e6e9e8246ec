import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A client's status line with its spinner, the call statistics, the server's message and notes.
ColumnLayout {
    id: root
    required property var client
    objectName: "remote.status"
    Accessible.name: "remote.status"
    spacing: 2

    RowLayout {
        spacing: 6
        BusyIndicator {
            visible: root.client.spinning
            running: visible
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Text {
            objectName: "remote.statusLine"
            Layout.fillWidth: true
            text: root.client.statusLine
            color: root.client.statusKind === "disconnected" ? "#e5484d" : "#f2f2f2"
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
    }
    Text {
        visible: root.client.hasDetailLine
        Layout.fillWidth: true
        text: root.client.detailLine
        color: "#a0a4ab"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    Text {
        visible: root.client.hasServerMessage
        Layout.fillWidth: true
        text: root.client.serverMessage
        color: "#a0a4ab"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    Repeater {
        model: root.client.notes
        delegate: Text {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            color: "#a0a4ab"
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
