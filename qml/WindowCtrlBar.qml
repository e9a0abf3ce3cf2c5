import QtQuick 2.0

Item {
    id: windowCtrlBar

    height: 38

    Image {
        id: upperLeftIcon
        x: 0
        y: 0
        source: "imgs/upperleft_icon.png"
    }

    MyButton {
        id: closeButton
        objectName: "closeButton"
        x: windowCtrlBar.width - 38
        y: 0
        buttonImage: "imgs/close_button.png"
        onClicked: Qt.quit()
    }

    MyButton {
        id: minButton
        objectName: "minButton"
        x: windowCtrlBar.width - 76
        y: 0
        buttonImage: "imgs/minimize_button.png"
        // "window" is the id of the application window in the document that holds the bar.
        onClicked: window.showMinimized()
    }
}
