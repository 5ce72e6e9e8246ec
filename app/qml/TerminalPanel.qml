import QtQuick

// The terminal panel below the 3D view. The panel itself comes with the terminal library; a
// program built without it keeps an empty bar here.
Item {
    id: root
    objectName: "terminalPanel"
    property real availableHeight: 0
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/yarvel/terminal/qml/DesktopTerminalPanel.qml"
        onLoaded: item.availableHeight = Qt.binding(() => root.availableHeight)
    }
}
