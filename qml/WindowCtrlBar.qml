import QtQuick 2.0

Item {
    id: windowCtrlBar
    height: 38

    Image {
        id: upperLeftIcon
        source: "imgs/upperleft_icon.png"
    }
}
