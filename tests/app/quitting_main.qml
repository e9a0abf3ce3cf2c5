import QtQuick 2.7
import QtQuick.Controls 2.0

// Shows itself, then quits from QML as the close button does.
ApplicationWindow {
    width: 620
    height: 500
    visible: true

    property string downloadFolder
    signal downloadFolderSelected(string selectedFolder)
    function updateDownloadFolder(newFolder) { downloadFolder = newFolder }
    function progress(info) {}

    onVisibleChanged: if (visible) quitTimer.start()
    Component.onCompleted: if (visible) quitTimer.start()

    Timer {
        id: quitTimer
        interval: 200
        onTriggered: Qt.quit()
    }
}
