import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The connect sheet of one robot: pair by code or connect to a server. Its model holds the
// texts, rules and actions; this file lays them out.
Popup {
    id: root
    property var sheet: null
    readonly property var client: sheet ? sheet.client : null
    objectName: "remote.sheet"
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(520, parent ? parent.width - 40 : 520)
    height: Math.min(content.implicitHeight + 40, parent ? parent.height - 40 : 700)
    padding: 16
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: "#24272d"; radius: 12 }

    component Footnote: Text {
        Layout.fillWidth: true
        color: "#a0a4ab"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 12
            enabled: root.sheet !== null

            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "Remote Control"
                    color: "#f2f2f2"
                    font.pixelSize: 17
                    font.bold: true
                }
                Button {
                    objectName: "remote.done"
                    text: "Done"
                    onClicked: root.close()
                }
            }

            // Robot
            Text {
                Layout.fillWidth: true
                text: root.sheet ? root.sheet.robotText : ""
                color: "#a0a4ab"
                font.pixelSize: root.sheet && root.sheet.hasRobot ? 13 : 15
                wrapMode: Text.Wrap
            }

            // Status
            Loader {
                Layout.fillWidth: true
                active: root.client !== null
                sourceComponent: ColumnLayout {
                    spacing: 8
                    ClientStatusRow { Layout.fillWidth: true; client: root.client }
                    ClientButtons {
                        client: root.client
                        canConnect: root.sheet.canConnect
                        onConnectRequested: root.sheet.connectClient()
                    }
                }
            }

            // Mode
            TabBar {
                objectName: "remote.mode"
                Accessible.name: "remote.mode"
                Layout.fillWidth: true
                currentIndex: root.sheet ? root.sheet.tab : 0
                onCurrentIndexChanged: if (root.sheet) root.sheet.tab = currentIndex
                TabButton { text: "Pair by code" }
                TabButton { text: "Connect to a server" }
            }

            ColumnLayout {
                visible: root.sheet && root.sheet.tab === 0
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    id: codeField
                    objectName: "remote.code"
                    Accessible.name: "remote.code"
                    Layout.fillWidth: true
                    placeholderText: "6-digit code"
                    inputMethodHints: Qt.ImhDigitsOnly
                    font.pixelSize: 20
                    font.family: "monospace"
                    text: root.sheet ? root.sheet.code : ""
                    onTextEdited: root.sheet.code = text
                    onActiveFocusChanged: if (root.sheet) root.sheet.codeFocused = activeFocus
                    Connections {
                        target: root.sheet
                        function onChanged() {
                            if (root.sheet && !root.sheet.codeFocused && codeField.activeFocus) codeField.focus = false
                        }
                    }
                }
                RemoteInlineStatus {
                    Layout.fillWidth: true
                    client: root.client
                    relayOnly: true
                    fontSize: 15
                }
                Footnote { text: "Find the pairing code in the output of `yarvel-policy serve` on the computer running the model." }
            }

            ColumnLayout {
                visible: root.sheet && root.sheet.tab === 1
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    objectName: "remote.url"
                    Accessible.name: "remote.url"
                    Layout.fillWidth: true
                    placeholderText: "Server address: ws://, http://, tcp://… or host:port"
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    text: root.sheet ? root.sheet.url : ""
                    onTextEdited: root.sheet.url = text
                }
                TextField {
                    objectName: "remote.key"
                    Accessible.name: "remote.key"
                    Layout.fillWidth: true
                    placeholderText: "API key / bearer token (optional)"
                    echoMode: TextInput.Password
                    text: root.sheet ? root.sheet.key : ""
                    onTextEdited: root.sheet.key = text
                }
                RowLayout {
                    spacing: 8
                    Text { text: "Server type"; color: "#f2f2f2"; font.pixelSize: 15 }
                    ComboBox {
                        objectName: "remote.kind"
                        Accessible.name: "remote.kind"
                        Layout.fillWidth: true
                        model: root.sheet ? ["Detect automatically"].concat(root.sheet.kindTitles) : []
                        currentIndex: root.sheet ? root.sheet.kindIndex + 1 : 0
                        onActivated: index => root.sheet.kindIndex = index - 1
                    }
                }
                RowLayout {
                    spacing: 8
                    Button {
                        objectName: "remote.detect"
                        Accessible.name: "remote.detect"
                        text: "Detect"
                        enabled: root.sheet && root.sheet.canDetect
                        onClicked: root.sheet.startDetect()
                    }
                    BusyIndicator {
                        visible: root.sheet && root.sheet.detecting
                        running: visible
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                    }
                    Text {
                        visible: root.sheet && root.sheet.detecting
                        text: "Probing…"
                        color: "#a0a4ab"
                        font.pixelSize: 13
                    }
                }
                Text {
                    objectName: "remote.detectError"
                    Accessible.name: "remote.detectError"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    text: root.sheet ? root.sheet.detectError : ""
                    color: "#e5484d"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "remote.detected"
                    Accessible.name: "remote.detected"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    text: root.sheet ? root.sheet.detectedText : ""
                    color: "#f2f2f2"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Footnote { text: "openpi, GR00T (ZeroMQ or HTTP), Triton/KServe, a plain HTTP JSON endpoint or `yarvel-policy serve`: paste the address the server listens on. LeRobot's policy server: run `yarvel-policy serve --adapter lerobot` next to the model and pair by code." }

                // Advanced
                Button {
                    objectName: "remote.advanced"
                    flat: true
                    palette.buttonText: "#f2f2f2"
                    text: (root.sheet && root.sheet.showAdvanced ? "▾ " : "▸ ") + "Advanced"
                    onClicked: root.sheet.showAdvanced = !root.sheet.showAdvanced
                }
                ColumnLayout {
                    visible: root.sheet && root.sheet.showAdvanced
                    Layout.fillWidth: true
                    spacing: 6
                    RowLayout {
                        Text { text: "Actions are"; color: "#f2f2f2"; font.pixelSize: 15 }
                        ComboBox {
                            Layout.fillWidth: true
                            model: root.sheet ? root.sheet.actionSpaceLabels : []
                            currentIndex: root.sheet ? root.sheet.actionSpaceIndex : 0
                            onActivated: index => root.sheet.actionSpaceIndex = index
                        }
                    }
                    RowLayout {
                        Text { text: "Played at"; color: "#f2f2f2"; font.pixelSize: 15 }
                        TextField {
                            Accessible.name: "Hz"
                            Layout.preferredWidth: 70
                            horizontalAlignment: TextInput.AlignRight
                            inputMethodHints: Qt.ImhFormattedNumbersOnly
                            text: root.sheet ? root.sheet.hzText : ""
                            onEditingFinished: root.sheet.hzText = text
                        }
                        Text { text: "Hz"; color: "#f2f2f2"; font.pixelSize: 15 }
                    }
                    RowLayout {
                        visible: root.sheet && root.sheet.showsOpenpiFormat
                        Text { text: "openpi observation"; color: "#f2f2f2"; font.pixelSize: 15 }
                        ComboBox {
                            Layout.fillWidth: true
                            model: root.sheet ? root.sheet.openpiFormatLabels : []
                            currentIndex: root.sheet ? root.sheet.openpiFormatIndex : 0
                            onActivated: index => root.sheet.openpiFormatIndex = index
                        }
                    }
                    TextField {
                        visible: root.sheet && root.sheet.showsKeys
                        Layout.fillWidth: true
                        placeholderText: root.sheet ? root.sheet.keysPlaceholder : ""
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        font.family: "monospace"
                        font.pixelSize: 13
                        text: root.sheet ? root.sheet.optionKeys : ""
                        onTextEdited: root.sheet.optionKeys = text
                    }
                    CheckBox {
                        visible: root.sheet && root.sheet.showsKeys
                        text: "Start from the DROID home pose"
                        checked: root.sheet ? root.sheet.preRoll : true
                        onToggled: root.sheet.preRoll = checked
                    }
                    TextField {
                        visible: root.sheet && root.sheet.showsModel
                        Layout.fillWidth: true
                        placeholderText: "Model (KServe; empty: from the address)"
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        text: root.sheet ? root.sheet.model : ""
                        onTextEdited: root.sheet.model = text
                    }
                }
                Footnote { text: "Auto reads the action type from the server (GR00T action configs, openpi observation format). End-effector actions are reported, never played as joints. Joint targets are clamped to the robot's limits." }

                // Save
                Text {
                    text: root.sheet ? root.sheet.saveHeader : ""
                    color: "#f2f2f2"
                    font.pixelSize: 13
                    font.bold: true
                }
                TextField {
                    objectName: "remote.saveName"
                    Accessible.name: "remote.saveName"
                    Layout.fillWidth: true
                    placeholderText: "Name (optional)"
                    text: root.sheet ? root.sheet.saveName : ""
                    onTextEdited: root.sheet.saveName = text
                }
                Footnote { text: root.sheet ? root.sheet.saveFooter : "" }
            }

            Footnote { text: "Once connected, ask your terminal agent to send an instruction to this robot with remote_policy_instruction." }
        }
    }
}
