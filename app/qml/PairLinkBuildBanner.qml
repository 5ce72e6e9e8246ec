import QtQuick
import QtQuick.Layouts

// Keeps a link's pairing code when no robot here could take it, until it is forgotten.
Rectangle {
    id: root
    required property var router
    objectName: "pairlink.build"
    Accessible.name: "pairlink.build"
    visible: router.hasSheetCode
    width: Math.min(row.implicitWidth + 14, 520)
    height: 44
    radius: height / 2
    color: Qt.rgba(0.96, 0.96, 0.97, 0.95)
    border.color: Qt.rgba(1, 1, 1, 0.8)
    border.width: 1

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        spacing: 10
        Text {
            text: "\u{1F4E1}"
            color: "#0a84ff"
            font.pixelSize: 13
        }
        Text {
            Layout.fillWidth: true
            text: root.router.bannerText
            color: "#1c1c1e"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }
        Item {
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Accessible.name: "Forget the pairing code"
            Accessible.role: Accessible.Button
            Text {
                anchors.centerIn: parent
                text: "\u2715"
                color: "#1c1c1e"
                font.pixelSize: 13
                font.bold: true
            }
            TapHandler { onTapped: root.router.forgetSheetCode() }
        }
    }
}
