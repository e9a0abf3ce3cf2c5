import QtQuick 2.7
import QtGraphicalEffects 1.0

Rectangle {
    id: myTextButton

    property alias buttonText: text.text
    property alias buttonTextSize: text.font.pointSize
    property bool disable: false
    property string enabledColor: "#4a8e40"

    signal clicked()

    radius: 4
    clip: true
    smooth: true

    onDisableChanged: {
        if (disable) {
            button.color = "#787878"
            text.color = "#a6a6a6"
            mouseArea.cursorShape = Qt.ArrowCursor
        } else {
            button.color = enabledColor
            text.color = "white"
            mouseArea.cursorShape = Qt.PointingHandCursor
        }
    }

    Rectangle {
        id: back
        anchors.fill: parent
        color: "#1b1b1b"
        radius: 2
        smooth: true
    }

    Rectangle {
        id: button
        objectName: "button"
        x: 1
        y: 1
        width: myTextButton.width - 2
        height: myTextButton.height - 2
        color: "#4a8e40"
        radius: 4
        smooth: true
    }

    Gradient {
        id: grad
        objectName: "grad"
        GradientStop { position: 0.0; color: "#5aae4e" }
        GradientStop { position: 1.0; color: "#4a8e40" }
    }

    Text {
        id: text
        objectName: "text"
        anchors.fill: parent
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    MouseArea {
        id: mouseArea
        objectName: "mouseArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        // While disabled, leaving is ignored too: a gradient put on before stays.
        onEntered: {
            if (!myTextButton.disable)
                button.gradient = grad
        }
        onExited: {
            if (!myTextButton.disable)
                button.gradient = null
        }
        onClicked: {
            if (!myTextButton.disable)
                myTextButton.clicked()
        }
    }
}
