import QtQuick

// The terminal panel; empty until the terminal arrives.
Item {
    objectName: "terminalPanel"
    property real availableHeight: 0
    implicitHeight: 0
}
