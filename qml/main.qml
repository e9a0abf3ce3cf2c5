import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Window 2.2

ApplicationWindow {
    id: window
    width: 620
    height: 500
    visible: true
    color: "#292929"
    flags: Qt.MSWindowsFixedSizeDialogHint | Qt.FramelessWindowHint

    property alias downloadFolder: folderText.text

    signal downloadFolderSelected(string selectedFolder)

    function updateDownloadFolder(newFolder) {
        downloadFolder = newFolder
    }

    function progress(info) {
        if (info.shouldQuit)
            Qt.quit()
        if (!info.ignoreMessage)
            statusText.text = info.progress
    }

    WindowCtrlBar {
        width: parent.width
    }

    Text {
        id: statusText
        x: 40
        y: 373
        color: "white"
    }

    Text {
        id: folderText
        x: 38
        y: 434
        color: "white"
    }
}
