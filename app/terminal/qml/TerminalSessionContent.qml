// One session: its terminal, its status line and, when the log has a problem, that in orange.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Yarvel.Terminal

ColumnLayout {
    id: content
    property var session: null
    spacing: 0

    YarvelTerminalContainerView {
        objectName: "terminal.container"
        Layout.fillWidth: true
        Layout.fillHeight: true
        session: content.session
        focus: true
    }
    Label {
        objectName: "terminal.status"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 3
        Layout.bottomMargin: 3
        horizontalAlignment: Text.AlignLeft
        font.pixelSize: 10
        color: Qt.rgba(0.94, 0.94, 0.94, 0.6)
        text: content.session ? content.session.status : ""
        elide: Text.ElideRight
    }
    Label {
        objectName: "terminal.logStatus"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        visible: content.session !== null && content.session.logStatus !== ""
        font.pixelSize: 11
        color: "orange"
        text: content.session ? content.session.logStatus : ""
    }
}
