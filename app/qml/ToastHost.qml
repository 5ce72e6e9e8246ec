import QtQuick
import Yarvel.Studio

// The toast line at the top centre of the play screen.
Rectangle {
    id: root
    required property ToastCenter toasts
    objectName: "toastHost"
    visible: toasts.text.length > 0
    width: Math.min(row.implicitWidth + 28, parent ? parent.width - 40 : 600)
    height: row.implicitHeight + 16
    radius: height / 2
    color: "#d0181c22"

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 12
        Text {
            text: root.toasts.text
            color: "#f4f4f4"
            font.pixelSize: 14
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Text {
            objectName: "toast.action"
            visible: root.toasts.actionLabel.length > 0
            text: root.toasts.actionLabel
            color: "#7cc4ff"
            font.pixelSize: 14
            font.bold: true
            TapHandler { onTapped: root.toasts.runAction() }
        }
    }
}
