import QtQuick
import QtQuick.Window
import Yarvel.Studio

Window {
    id: window
    required property PlaygroundViewModel playground
    required property bool showContent

    title: "Orvane"
    width: 1280
    height: 800
    minimumWidth: 680
    minimumHeight: 420
    visible: true
    color: showContent ? "#1b1e23" : "transparent"

    Loader {
        anchors.fill: parent
        active: window.showContent
        sourceComponent: PlaygroundView {
            playground: window.playground
        }
    }
}
