import QtQuick
import QtQuick.Controls
import Yarvel.Studio

// The play screen: the 3D view with the status line over it.
FocusScope {
    id: root
    required property RobotSceneViewModel screen

    // Keyboard driving of the scene's robot; keys held when focus leaves are let go.
    DrivingModel {
        id: driving
        scene: root.screen.scene
    }
    Keys.onPressed: (event) => { event.accepted = driving.keyPressed(event.key, event.isAutoRepeat) }
    Keys.onReleased: (event) => { event.accepted = driving.keyReleased(event.key, event.isAutoRepeat) }
    onActiveFocusChanged: if (!activeFocus) driving.releaseAll()

    RobotRealityView {
        anchors.fill: parent
        scene: root.screen.scene
    }

    Rectangle {
        objectName: "statusLine"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 12
        width: Math.min(status.implicitWidth + 24, parent.width - 24)
        height: status.implicitHeight + 12
        radius: 10
        color: "#b0101418"
        visible: status.text.length > 0
        Text {
            id: status
            anchors.centerIn: parent
            width: parent.width - 24
            text: root.screen.scene.live.statusText
            color: "#f2f2f2"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    DrivingControls {
        id: drivingControls
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 12
        driving: driving
    }

    Rectangle {
        objectName: "hud.lensTarget"
        anchors.left: parent.left
        anchors.top: drivingControls.bottom
        anchors.leftMargin: 12
        anchors.topMargin: 2
        width: lensLabel.implicitWidth + 20
        height: Math.max(24, lensLabel.implicitHeight + 6)
        radius: height / 2
        color: "#b0101418"
        visible: root.screen.lensTargetLabel.length > 0
        Text {
            id: lensLabel
            anchors.centerIn: parent
            text: root.screen.lensTargetLabel
            color: "#f2f2f2"
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
    }

    ToastHost {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 76
        toasts: root.screen.toasts
    }

    // The robot's remote control: the connect sheet, and the pairing-link views.
    Button {
        objectName: "remote.open"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        text: "Remote Control"
        onClicked: {
            remoteSheet.sheet = root.screen.makeRemotePolicySheet()
            remoteSheet.open()
        }
    }

    RemotePolicySheet {
        id: remoteSheet
        parent: Overlay.overlay
        onClosed: {
            if (sheet) sheet.release()
            sheet = null
        }
    }

    Loader {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 24
        active: root.screen.pairLinkStatus !== null
        sourceComponent: PairLinkStatus { status: root.screen.pairLinkStatus }
    }

    PairLinkBuildBanner {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        router: root.screen.pairLinks
    }

    Component.onCompleted: {
        screen.activateScene()
        root.forceActiveFocus()
    }
}
