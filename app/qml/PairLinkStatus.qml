import QtQuick

// The line over the scene while a robot pairs by a link's code; a tap closes it.
Rectangle {
    id: root
    required property var status
    objectName: "pairlink.status"
    Accessible.name: "pairlink.status"
    Accessible.role: Accessible.StatusBar
    width: Math.min(label.implicitWidth + 32, 460)
    height: Math.max(38, label.implicitHeight + 12)
    radius: height / 2
    color: "#c8202428"

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 460 - 32)
        text: root.status.line
        color: root.status.isError ? Qt.rgba(1.0, 0.62, 0.55, 1) : "#f4f4f4"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
    }
    TapHandler { onTapped: root.status.tap() }
}
