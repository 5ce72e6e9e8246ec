// Asks before a session's shell is ended.
import QtQuick
import QtQuick.Controls

Dialog {
    id: dialog
    objectName: "terminal.closeConfirmation"
    property var panelModel
    title: "End this terminal session? Running shell commands will be stopped."
    modal: true
    anchors.centerIn: Overlay.overlay
    visible: panelModel.confirmClose
    onClosed: panelModel.confirmClose = false

    footer: DialogButtonBox {
        Button {
            text: "End session"
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: { dialog.panelModel.endSession(); dialog.close() }
        }
        Button {
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
    }
}
