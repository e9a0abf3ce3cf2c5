import QtQuick 2.7

Rectangle {
    id: myButton

    property alias buttonImage: image.source

    signal clicked()

    width: 38
    height: 38
    color: "#292929"

    Behavior on color {
        ColorAnimation { duration: 250 }
    }

    Image {
        id: image
        x: 0
        y: 0
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: myButton.color = "#4a8e40"
        onExited: myButton.color = "#292929"
        onClicked: myButton.clicked()
    }
}
