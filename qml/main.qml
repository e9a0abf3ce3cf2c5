import QtQuick 2.7
import QtQuick.Controls 2.0
import QtQuick.Layouts 1.0
import QtQuick.Window 2.2
import QtGraphicalEffects 1.0
import QtQuick.Dialogs 1.2

ApplicationWindow {
    id: window

    property alias downloadFolder: folderInput.downloadFolder
    // What turns a folder into a file URL: "file:///C:/Games", "file:///home/ann/Games".
    readonly property string fileUrlPrefix: Qt.platform.os === "windows" ? "file:///" : "file://"

    signal downloadFolderSelected(string selectedFolder)

    // The URL of the folder that the box names: left as they are, a '%', '#' or '?' in a name
    // would be read as an escape or as the start of a fragment or a query.
    function folderUrl(folder) {
        return fileUrlPrefix + folder.replace(/%/g, "%25").replace(/#/g, "%23").replace(/\?/g, "%3F")
    }

    // A URL's text keeps characters such as '%', '#' and '?' percent-encoded, but the engine
    // takes what follows the prefix as the folder itself: so the URL is decoded here, once.
    function dialogHandOver(url) {
        return decodeURIComponent(String(url))
    }

    function updateDownloadFolder(newFolder) {
        folderInput.downloadFolder = newFolder
    }

    // KiB as "MB", or as "GB" past 1024 of those.
    function sizeText(kib) {
        var size = kib / 1024
        var unit = "MB"
        if (size > 1024) {
            size = size / 1024
            unit = "GB"
        }
        return size.toFixed(2) + unit
    }

    // Bytes per second as "Kb/s", or as "Mb/s" past 1024 of those.
    function speedText(bytesPerSecond) {
        var speed = bytesPerSecond / 1024
        var unit = "Kb/s"
        if (speed > 1024) {
            speed = speed / 1024
            unit = "Mb/s"
        }
        return speed.toFixed(2) + unit
    }

    // An undefined label leaves the action button's label as it is.
    function setControls(label, actionDisabled, folderDisabled) {
        if (label !== undefined)
            actionButton.buttonText = label
        actionButton.disable = actionDisabled
        folderButton.disable = folderDisabled
        folderInput.readOnly = folderDisabled
    }

    // Kept out of progress(), where the function's own name hides the bar's id. The bar shows
    // whole KiB.
    function setBar(maximum, value) {
        progress.minimum = 0
        progress.maximum = Math.trunc(maximum)
        progress.value = Math.trunc(value)
    }

    function progress(info) {
        if (info.shouldQuit)
            Qt.quit()
        if (!info.ignoreMessage)
            textProgress.text = info.progress

        setBar(info.totalBytes, info.downloadedBytes)

        statusUpdate.downloadedBytes = info.downloadedBytes
        statusUpdate.lastDownloadSpeed = info.downloadSpeed
        statusUpdate.totalBytes = info.totalBytes

        downloadProgress.text = sizeText(info.downloadedBytes) + " / " + sizeText(info.totalBytes)

        switch (Ferrymark.progressState) {
        case "INITIALIZING":
            setControls(undefined, true, true)
            break
        case "RESUMEREADY":
            setControls("<b>RESUME</b>", false, true)
            break
        case "DOWNLOADREADY":
            setControls("<b>DOWNLOAD</b>", false, false)
            break
        case "INITIALIZINGFILES":
            setControls("<b>STOP</b>", false, true)
            break
        case "DOWNLOADING":
            setControls("<b>STOP</b>", false, true)
            downloadSpeed.text = speedText(info.downloadSpeed)
            break
        case "INSTALLERREADY":
            setControls("<b>INSTALL</b>", false, true)
            break
        case "STOPPING":
            setControls(undefined, true, true)
            break
        case "ERROR":
            setControls("<b>STOPPED</b>", true, true)
            downloadSpeed.text = ""
            elapsedTime.text = ""
            break
        }
    }

    width: 620
    height: 500
    // The fixed-size flag is a hint only Windows heeds; elsewhere the window manager reads
    // the bounds.
    minimumWidth: 620
    maximumWidth: 620
    minimumHeight: 500
    maximumHeight: 500
    visible: true
    color: "#292929"
    flags: Qt.MSWindowsFixedSizeDialogHint | Qt.FramelessWindowHint

    // Drag to move: lies under everything, so it gets every press that nothing else takes.
    // The area moves with the window, so the pointer comes back to the pressed point.
    MouseArea {
        id: dragArea
        objectName: "dragArea"

        property real pressX: 0
        property real pressY: 0

        anchors.fill: parent
        onPressed: {
            pressX = mouse.x
            pressY = mouse.y
        }
        onMouseXChanged: {
            if (pressed)
                window.x += mouseX - pressX
        }
        onMouseYChanged: {
            if (pressed)
                window.y += mouseY - pressY
        }
    }

    Image {
        id: gameBackground
        objectName: "gameBackground"
        x: 0
        y: 38
        source: "imgs/background.png"
    }

    WindowCtrlBar {
        id: topBar
        objectName: "topBar"
        x: 0
        y: 0
        width: window.width
        height: 38
    }

    PBar {
        id: progress
        objectName: "progress"
        x: 38
        y: 404
        width: 405
        height: 26
    }

    Rectangle {
        id: folderInput
        objectName: "folderInput"

        property alias readOnly: textInput.readOnly
        property alias downloadFolder: textInput.text

        x: 38
        y: 434
        width: 405
        height: 26
        color: "#1b1b1b"
        radius: 4
        clip: true

        // Only a change switches the pointer and mouse selection; the start keeps the defaults.
        onReadOnlyChanged: {
            mouseArea.cursorShape = readOnly ? Qt.ArrowCursor : Qt.IBeamCursor
            textInput.selectByMouse = !readOnly
        }

        MouseArea {
            id: mouseArea
            objectName: "mouseArea"
            anchors.fill: parent
        }

        TextInput {
            id: textInput
            objectName: "textInput"
            anchors.fill: parent
            leftPadding: 5
            rightPadding: 5
            color: "white"
            selectionColor: "#4a8e40"
            verticalAlignment: TextInput.AlignVCenter
            Keys.onTabPressed: focus = false
        }
    }

    MyTextButton {
        id: actionButton
        objectName: "actionButton"
        x: 447
        y: 373
        width: 135
        height: 56
        buttonText: "<b>DOWNLOAD</b>"
        buttonTextSize: 14
        onClicked: {
            var state = Ferrymark.progressState
            if (state === "INSTALLERREADY") {
                Ferrymark.startInstaller()
            } else if (state === "DOWNLOADREADY" || state === "RESUMEREADY") {
                // A resumed download keeps the folder the engine read with it.
                if (state === "DOWNLOADREADY")
                    window.downloadFolderSelected(window.fileUrlPrefix + folderInput.downloadFolder)
                statusUpdate.start()
                Ferrymark.startDownload()
            } else if (state === "DOWNLOADING" || state === "INITIALIZINGFILES") {
                statusUpdate.stop()
                Ferrymark.stopDownload()
            }
        }
    }

    MyTextButton {
        id: folderButton
        objectName: "folderButton"
        x: 447
        y: 434
        width: 135
        height: 26
        buttonText: "Change Folder..."
        buttonTextSize: 9
        enabledColor: "#4a8e40"
        onClicked: {
            browseFolder.folder = window.folderUrl(window.downloadFolder)
            browseFolder.open()
        }
    }

    Text {
        id: elapsedTime
        objectName: "elapsedTime"
        x: 241
        y: 373
        width: 200
        height: 26
        font.pointSize: 9
        color: "white"
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }

    // The remaining time, from the latest report's counts and speed.
    Timer {
        id: statusUpdate
        objectName: "statusUpdate"

        property double lastDownloadSpeed: 0
        property double totalBytes: 0
        property double downloadedBytes: 0

        interval: 1000
        repeat: true
        running: false
        onTriggered: {
            if (statusUpdate.lastDownloadSpeed === 0) {
                elapsedTime.text = "--:--:--"
                return
            }
            var seconds = (statusUpdate.totalBytes - statusUpdate.downloadedBytes)
                    / (statusUpdate.lastDownloadSpeed / 1024)
            // The time of day that many seconds after midnight UTC: the hours wrap at 24. Whole
            // days go first, as no date lies more than some 275,000 years from 1970.
            elapsedTime.text = new Date(seconds % 86400 * 1000).toISOString().substring(11, 19)
        }
    }

    Text {
        id: textProgress
        objectName: "textProgress"
        x: 40
        y: 373
        width: 300
        height: 26
        font.pointSize: 9
        color: "white"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
    }

    Text {
        id: downloadSpeed
        objectName: "downloadSpeed"
        x: 175
        y: 373
        width: 200
        height: 26
        font.pointSize: 9
        font.bold: true
        color: "white"
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }

    Text {
        id: downloadProgress
        objectName: "downloadProgress"
        x: 231
        y: 403
        width: 200
        height: 26
        font.pointSize: 9
        font.bold: true
        color: "white"
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }

    FileDialog {
        id: browseFolder
        objectName: "browseFolder"
        title: "Please choose a folder..."
        selectFolder: true
        selectExisting: true
        selectMultiple: false
        sidebarVisible: true
        // The folder chosen is the selection (a folder typed into the dialog's own path field
        // is one); the folder the dialog shows only when there is none.
        onAccepted: {
            var chosen = String(fileUrl) !== "" ? fileUrl : folder
            window.downloadFolderSelected(window.dialogHandOver(chosen))
        }
    }
}
