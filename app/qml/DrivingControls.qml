import QtQuick
import QtQuick.Controls
import Yarvel.Studio

// The driving keys' hint and the scene's reset, at the top left of the play screen.
Rectangle {
    id: root
    required property DrivingModel driving
    objectName: "drivingControls"
    visible: driving.canReset
    width: row.implicitWidth + 20
    height: row.implicitHeight + 12
    radius: 10
    color: "#b0101418"

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 10
        Text {
            objectName: "driving.hint"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.driving.canDrive
            text: root.driving.hint
            color: "#f2f2f2"
            font.pixelSize: 13
        }
        Button {
            objectName: "play.reset"
            Accessible.name: "play.reset"
            text: "Reset"
            focusPolicy: Qt.NoFocus
            onClicked: root.driving.reset()
        }
    }
}
