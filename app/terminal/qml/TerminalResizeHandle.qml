// The row between the header and the terminal; dragging it up makes the terminal taller.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: handle
    objectName: "terminal.resize"
    property var panelModel

    color: Qt.rgba(1, 1, 1, panelModel.handleRowOpacity)
    Accessible.role: Accessible.Slider
    Accessible.name: "Resize terminal"
    Accessible.description: "Drag up to make the terminal taller, or down to make it shorter."
    Accessible.onIncreaseAction: panelModel.increment()
    Accessible.onDecreaseAction: panelModel.decrement()
    property string accessibleValue: panelModel.resizeValue

    Rectangle {
        anchors.centerIn: parent
        width: 72
        height: 8
        radius: 4
        color: Qt.rgba(1, 1, 1, handle.panelModel.handleOpacity)
    }
    HoverHandler {
        onHoveredChanged: handle.panelModel.resizeHovered = hovered
    }
    ToolTip.visible: hover.hovered
    ToolTip.text: "Drag up or down to resize terminal"
    HoverHandler { id: hover }
    DragHandler {
        target: null
        dragThreshold: 1
        onTranslationChanged: if (active) handle.panelModel.dragChanged(translation.y)
        onActiveChanged: if (!active) handle.panelModel.dragEnded()
    }
}
