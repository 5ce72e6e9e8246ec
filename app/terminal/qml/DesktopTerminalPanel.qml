// The terminal panel below the 3D view: a header of controls, the resize handle and the current
// session's terminal. Hidden, it is only the header bar with its toggle.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Yarvel.Terminal

Rectangle {
    id: panel
    objectName: "terminal.panel"
    Accessible.name: "terminal.panel"

    property var agent: null
    property real availableHeight: 0
    readonly property var workspace: DesktopTerminalWorkspace
    readonly property var session: workspace.session
    readonly property color foreground: Qt.rgba(0.94, 0.94, 0.94, 1)

    implicitHeight: column.implicitHeight
    color: Qt.rgba(0.09, 0.09, 0.09, 1)

    DesktopTerminalPanelModel {
        id: panelModel
        availableHeight: panel.availableHeight
    }

    Shortcut {
        sequence: "Ctrl+Shift+J"
        context: Qt.ApplicationShortcut
        onActivated: panel.workspace.toggle()
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        RowLayout {
            id: header
            Layout.fillWidth: true
            Layout.preferredHeight: 34
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            spacing: 14

            ToolButton {
                objectName: "terminal.toggle"
                Accessible.name: "terminal.toggle"
                text: "Terminal"
                font.pixelSize: 12
                palette.buttonText: panel.foreground
                onClicked: panel.workspace.toggle()
            }
            ComboBox {
                objectName: "terminal.chooseSession"
                Accessible.name: "terminal.chooseSession"
                visible: panel.workspace.visible && panelModel.showsSessionMenu
                model: panelModel.sessionTitles
                displayText: panelModel.sessionMenuTitle
                font.pixelSize: 12
                currentIndex: panel.workspace.sessions.indexOf(panel.session)
                onActivated: index => panel.workspace.chooseSession(panel.workspace.sessions[index])
            }
            Label {
                visible: panel.workspace.visible && !panelModel.showsSessionMenu
                text: "Local shell · Full access to your computer"
                font.pixelSize: 11
                color: Qt.rgba(0.94, 0.94, 0.94, 0.6)
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "terminal.paste"
                Accessible.name: "terminal.paste"
                visible: panel.workspace.visible
                text: "Paste"
                font.pixelSize: 12
                palette.buttonText: panel.foreground
                enabled: panelModel.pasteEnabled
                onClicked: panel.session.paste()
            }
            TerminalLogMenu {
                visible: panel.workspace.visible && panel.session !== null
                session: panel.session
            }
            ToolButton {
                objectName: "terminal.newSession"
                Accessible.name: "terminal.newSession"
                visible: panel.workspace.visible
                text: "New session"
                font.pixelSize: 12
                palette.buttonText: panel.foreground
                onClicked: panel.workspace.newSession()
            }
            ToolButton {
                objectName: "terminal.hide"
                Accessible.name: "Hide terminal (keep session running)"
                visible: panel.workspace.visible
                text: "⌄"
                palette.buttonText: panel.foreground
                onClicked: panel.workspace.visible = false
            }
            ToolButton {
                objectName: "terminal.closeSession"
                Accessible.name: "Close terminal session"
                visible: panel.workspace.visible
                text: "✕"
                palette.buttonText: panel.foreground
                onClicked: panelModel.confirmClose = true
            }
            Label {
                visible: !panel.workspace.visible
                text: "Ctrl+Shift+J"
                font.pixelSize: 12
                color: Qt.rgba(0.94, 0.94, 0.94, 0.6)
            }
        }

        TerminalResizeHandle {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            visible: panelModel.showsContent
            panelModel: panelModel
        }

        Loader {
            id: content
            Layout.fillWidth: true
            Layout.preferredHeight: panelModel.contentHeight
            visible: panelModel.showsContent
            active: panelModel.showsContent
            // A new current session makes new content, and with it a new container.
            property var shownSession: panel.session
            onShownSessionChanged: if (active) { active = false; active = Qt.binding(() => panelModel.showsContent) }
            sourceComponent: TerminalSessionContent { session: panel.session }
        }
    }

    TerminalCloseConfirmation {
        panelModel: panelModel
    }
}
