// The "Log" menu of the current session.
import QtQuick
import QtQuick.Controls

ToolButton {
    id: button
    objectName: "terminal.log"
    Accessible.name: "terminal.log"
    property var session: null
    text: "Log"
    font.pixelSize: 12
    palette.buttonText: Qt.rgba(0.94, 0.94, 0.94, 1)
    onClicked: menu.open()

    Menu {
        id: menu
        y: button.height
        MenuItem {
            objectName: "terminal.keepOutputLog"
            text: "Keep terminal output on this computer"
            checkable: true
            checked: button.session ? button.session.keepOutputLog : false
            onTriggered: if (button.session) button.session.keepOutputLog = checked
        }
        MenuItem {
            objectName: "terminal.showLogs"
            text: "Show session logs in the file manager"
            enabled: button.session !== null && button.session.hasLog
            onTriggered: button.session.showLogs()
        }
        MenuItem {
            text: "Logs stay on this computer. Older sessions are removed automatically."
            enabled: false
        }
    }
}
