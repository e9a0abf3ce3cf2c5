import QtQuick 2.7
import QtQuick.Window 2.2
import QtTest 1.2

TestCase {
    id: testCase
    name: "MainWindow"
    when: windowShown

    property var window: null

    function init() {
        Ferrymark.progressState = ""
        Ferrymark.calls = []
        window = createTemporaryObject(Qt.createComponent("qrc:/main.qml"), null)
        verify(window)
        // What the stand-in sees, in order: hand-overs, timer switches and invokable calls.
        window.downloadFolderSelected.connect(Ferrymark.downloadFolderSelected)
        child("statusUpdate").runningChanged.connect(function() {
            Ferrymark.note("timer:" + child("statusUpdate").running)
        })
        tryVerify(function() { return window.visible && window.width > 0 })
        waitForRendering(window.contentItem)
    }

    function child(name) {
        var found = findChild(window, name)
        verify(found, name)
        return found
    }

    function text(name) {
        return child(name).text
    }

    // Delivers a report in the given state word, as the engine does: the word first.
    function deliver(state, fields) {
        Ferrymark.progressState = state
        window.progress(Ferrymark.report(fields))
    }

    function tick() {
        child("statusUpdate").triggered()
    }

    function test_at_load() {
        compare(child("actionButton").buttonText, "<b>DOWNLOAD</b>")
        compare(child("actionButton").disable, false)
        compare(child("folderButton").disable, false)
        compare(child("folderButton").buttonText, "Change Folder...")
        compare(child("folderInput").readOnly, false)
        compare(window.downloadFolder, "")
        for (var name of ["textProgress", "downloadSpeed", "elapsedTime", "downloadProgress"])
            compare(text(name), "", name)
        compare(child("progress").value, 0)
        compare(findChild(child("progress"), "filledZone").width, 0)
        compare(child("statusUpdate").running, false)
        compare(child("statusUpdate").interval, 1000)
        compare(child("statusUpdate").repeat, true)
        // Editable at the start, but the pointer and mouse selection switch only on a change.
        compare(child("mouseArea").cursorShape, Qt.ArrowCursor)
        compare(child("textInput").selectByMouse, false)
    }

    function test_window_and_geometry_data() {
        return [
            {tag: "topBar", x: 0, y: 0, width: 620, height: 38},
            {tag: "gameBackground", x: 0, y: 38, width: 620, height: 304},
            {tag: "progress", x: 38, y: 404, width: 405, height: 26},
            {tag: "folderInput", x: 38, y: 434, width: 405, height: 26},
            {tag: "actionButton", x: 447, y: 373, width: 135, height: 56},
            {tag: "folderButton", x: 447, y: 434, width: 135, height: 26},
            {tag: "elapsedTime", x: 241, y: 373, width: 200, height: 26},
            {tag: "textProgress", x: 40, y: 373, width: 300, height: 26},
            {tag: "downloadSpeed", x: 175, y: 373, width: 200, height: 26},
            {tag: "downloadProgress", x: 231, y: 403, width: 200, height: 26},
            {tag: "closeButton", x: 582, y: 0, width: 38, height: 38},
            {tag: "minButton", x: 544, y: 0, width: 38, height: 38},
        ]
    }

    function test_window_and_geometry(data) {
        compare(window.width, 620)
        compare(window.height, 500)
        verify(Qt.colorEqual(window.color, "#292929"))
        compare(window.flags & (Qt.FramelessWindowHint | Qt.MSWindowsFixedSizeDialogHint),
                Qt.FramelessWindowHint | Qt.MSWindowsFixedSizeDialogHint)
        var item = child(data.tag)
        var corner = item.mapToItem(window.contentItem, 0, 0)
        compare(Qt.point(corner.x, corner.y), Qt.point(data.x, data.y))
        compare(item.width, data.width)
        compare(item.height, data.height)
    }

    function test_stacking_order() {
        var order = []
        var items = window.contentItem.children
        for (var i = 0; i < items.length; ++i)
            order.push(items[i].objectName)
        compare(order, ["dragArea", "gameBackground", "topBar", "progress", "folderInput", "actionButton",
                        "folderButton", "elapsedTime", "textProgress", "downloadSpeed", "downloadProgress"])
    }

    function test_state_word_sets_the_controls_data() {
        var kept = "1.00Kb/s"
        return [
            {tag: "INITIALIZING", label: "<b>INSTALL</b>", action: true, folder: true, speed: kept, time: "00:00:10"},
            {tag: "RESUMEREADY", label: "<b>RESUME</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
            {tag: "DOWNLOADREADY", label: "<b>DOWNLOAD</b>", action: false, folder: false, speed: kept, time: "00:00:10"},
            {tag: "INITIALIZINGFILES", label: "<b>STOP</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
            {tag: "DOWNLOADING", label: "<b>STOP</b>", action: false, folder: true, speed: "2.00Kb/s", time: "00:00:10"},
            {tag: "INSTALLERREADY", label: "<b>INSTALL</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
            {tag: "STOPPING", label: "<b>INSTALL</b>", action: true, folder: true, speed: kept, time: "00:00:10"},
            {tag: "ERROR", label: "<b>STOPPED</b>", action: true, folder: true, speed: "", time: ""},
            // Words the window does not know change nothing.
            {tag: "", label: "<b>INSTALL</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
            {tag: "downloading", label: "<b>INSTALL</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
            {tag: "WORKDONE", label: "<b>INSTALL</b>", action: false, folder: true, speed: kept, time: "00:00:10"},
        ]
    }

    function test_state_word_sets_the_controls(data) {
        // A speed and a remaining time on show, then the INSTALLERREADY look.
        deliver("DOWNLOADING", {downloadSpeed: 1024, downloadedBytes: 0, totalBytes: 10})
        tick()
        deliver("INSTALLERREADY", {progress: "Done.", downloadSpeed: 0, downloadedBytes: 0, totalBytes: 10})

        deliver(data.tag, {progress: "report", downloadSpeed: 2048, downloadedBytes: 0, totalBytes: 10})
        compare(child("actionButton").buttonText, data.label)
        compare(child("actionButton").disable, data.action)
        compare(child("folderButton").disable, data.folder)
        compare(child("folderInput").readOnly, data.folder)
        compare(text("downloadSpeed"), data.speed)
        compare(text("elapsedTime"), data.time)
        compare(text("textProgress"), "report")
    }

    function test_report_with_ignored_message_updates_everything_else() {
        deliver("DOWNLOADING", {progress: "Downloading game.bin..."})
        deliver("DOWNLOADING", {progress: "", ignoreMessage: true, downloadSpeed: 2048,
                                downloadedBytes: 512.75, totalBytes: 1024})
        compare(text("textProgress"), "Downloading game.bin...")
        compare(child("progress").maximum, 1024)
        compare(child("progress").value, 512)
        compare(text("downloadProgress"), "0.50MB / 1.00MB")
        compare(text("downloadSpeed"), "2.00Kb/s")
        var timer = child("statusUpdate")
        compare([timer.downloadedBytes, timer.lastDownloadSpeed, timer.totalBytes], [512.75, 2048, 1024])

        // An empty text without the flag does replace the status text.
        deliver("DOWNLOADING", {progress: ""})
        compare(text("textProgress"), "")
    }

    function test_sizes_text_data() {
        return [
            {tag: "exactly 1024 MB", downloaded: 1048576, total: 1048576, text: "1024.00MB / 1024.00MB"},
            {tag: "just above 1024 MB", downloaded: 1048577, total: 1048577, text: "1.00GB / 1.00GB"},
            {tag: "own unit each", downloaded: 1536, total: 3145728, text: "1.50MB / 3.00GB"},
            {tag: "nothing", downloaded: 0, total: 0, text: "0.00MB / 0.00MB"},
        ]
    }

    function test_sizes_text(data) {
        deliver("DOWNLOADING", {downloadedBytes: data.downloaded, totalBytes: data.total})
        compare(text("downloadProgress"), data.text)
    }

    function test_speed_text_data() {
        return [
            {tag: "half a MiB", speed: 524288, text: "512.00Kb/s"},
            {tag: "exactly 1024 KiB", speed: 1048576, text: "1024.00Kb/s"},
            {tag: "one byte more", speed: 1048577, text: "1.00Mb/s"},
            {tag: "a report without speed", speed: 0, text: "0.00Kb/s"},
        ]
    }

    function test_speed_text(data) {
        deliver("DOWNLOADING", {downloadSpeed: data.speed})
        compare(text("downloadSpeed"), data.text)
    }

    function test_remaining_time_data() {
        return [
            {tag: "no speed", downloaded: 0, total: 10240, speed: 0, text: "--:--:--"},
            {tag: "10 MiB at 10 KiB/s", downloaded: 0, total: 10240, speed: 10240, text: "00:17:04"},
            {tag: "what is left", downloaded: 5120, total: 10240, speed: 10240, text: "00:08:32"},
            {tag: "fractions dropped", downloaded: 0, total: 10, speed: 3072, text: "00:00:03"},
            {tag: "hours wrap at 24", downloaded: 0, total: 90000, speed: 1024, text: "01:00:00"},
        ]
    }

    function test_remaining_time(data) {
        deliver("DOWNLOADING", {downloadSpeed: data.speed, downloadedBytes: data.downloaded,
                                totalBytes: data.total})
        tick()
        compare(text("elapsedTime"), data.text)
    }

    // KiB as reports carry them, at 1 KiB/s: 0, 1 KiB, 3 TiB and 2^63 bytes.
    function test_counts_of_any_size_data() {
        return [
            {tag: "nothing", total: 0, downloaded: 0, value: 0, fill: 0,
             sizes: "0.00MB / 0.00MB", time: "00:00:00"},
            {tag: "1 KiB, half", total: 1, downloaded: 0.5, value: 0, fill: 0,
             sizes: "0.00MB / 0.00MB", time: "00:00:00"},
            {tag: "1 KiB, done", total: 1, downloaded: 1, value: 1, fill: 403,
             sizes: "0.00MB / 0.00MB", time: "00:00:00"},
            // Whole KiB on the bar: a completed release fills it, whatever its last fraction.
            {tag: "1.5 KiB, done", total: 1.5, downloaded: 1.5, value: 1, fill: 403,
             sizes: "0.00MB / 0.00MB", time: "00:00:00"},
            {tag: "3 TiB, half", total: 3221225472, downloaded: 1610612736, value: 1610612736, fill: 201.5,
             sizes: "1536.00GB / 3072.00GB", time: "08:25:36"},
            {tag: "2^63 bytes, half", total: 9007199254740992, downloaded: 4503599627370496,
             value: 4503599627370496, fill: 201.5, sizes: "4294967296.00GB / 8589934592.00GB", time: "03:48:16"},
            {tag: "2^63 bytes, done", total: 9007199254740992, downloaded: 9007199254740992,
             value: 9007199254740992, fill: 403, sizes: "8589934592.00GB / 8589934592.00GB", time: "00:00:00"},
        ]
    }

    function test_counts_of_any_size(data) {
        deliver("DOWNLOADING", {downloadSpeed: 1024, downloadedBytes: data.downloaded, totalBytes: data.total})
        var bar = child("progress")
        compare([bar.minimum, bar.maximum, bar.value], [0, Math.floor(data.total), data.value])
        compare(findChild(bar, "filledZone").width, data.fill)
        compare(text("downloadProgress"), data.sizes)
        compare(text("downloadSpeed"), "1.00Kb/s")
        tick()
        compare(text("elapsedTime"), data.time)
    }

    function test_error_clears_the_time_until_the_next_tick() {
        deliver("DOWNLOADING", {downloadSpeed: 10240, downloadedBytes: 0, totalBytes: 10240})
        tick()
        deliver("ERROR", {progress: "Error launching installer! Please restart downloader ant try again!"})
        compare(text("elapsedTime"), "")
        tick()
        compare(text("elapsedTime"), "--:--:--")
    }

    function test_full_bar_stays_full_on_an_empty_range() {
        deliver("INSTALLERREADY", {progress: "Done.", downloadedBytes: 3145728, totalBytes: 3145728})
        var fill = findChild(child("progress"), "filledZone")
        compare(fill.width, 403)
        deliver("ERROR", {progress: "Error launching installer! Please restart downloader ant try again!"})
        compare(child("progress").maximum, 0)
        compare(child("progress").value, 0)
        compare(fill.width, 403)
    }

    function test_action_button_data() {
        return [
            {tag: "INSTALLERREADY", calls: ["startInstaller"]},
            {tag: "DOWNLOADREADY", folder: " /home/ann/My Games ",
             calls: ["downloadFolderSelected:file:// /home/ann/My Games ", "timer:true", "startDownload"]},
            // A typed name may hold what a URL would escape: it goes over as typed.
            {tag: "DOWNLOADREADY with '#', '%' and '?'", folder: "/home/ann/C# 100% Games?",
             calls: ["downloadFolderSelected:file:///home/ann/C# 100% Games?", "timer:true", "startDownload"]},
            {tag: "DOWNLOADREADY with escapes", folder: "/home/ann/C%23 f%C3%BCr%20Ann",
             calls: ["downloadFolderSelected:file:///home/ann/C%23 f%C3%BCr%20Ann", "timer:true", "startDownload"]},
            {tag: "RESUMEREADY", folder: "/home/ann/Games", calls: ["timer:true", "startDownload"]},
            {tag: "DOWNLOADING", timerRunning: true, calls: ["timer:false", "stopDownload"]},
            {tag: "INITIALIZINGFILES", timerRunning: true, calls: ["timer:false", "stopDownload"]},
            {tag: "STOPPING", timerRunning: true, calls: []},
            {tag: "ERROR", timerRunning: true, calls: []},
            {tag: "INITIALIZING before the first report", noReport: true, calls: []},
            {tag: "empty word before the first report", word: "", noReport: true, calls: []},
        ]
    }

    function test_action_button(data) {
        compare(Qt.platform.os, "linux")
        var word = data.word !== undefined ? data.word : data.tag.split(" ")[0]
        Ferrymark.progressState = word
        if (!data.noReport)
            deliver(word, {progress: "ready"})
        if (data.folder !== undefined)
            window.downloadFolder = data.folder
        if (data.timerRunning)
            child("statusUpdate").start()
        Ferrymark.calls = []

        mouseClick(child("actionButton"))
        compare(Ferrymark.calls, data.calls)
        if (data.folder !== undefined)
            compare(window.downloadFolder, data.folder)
    }

    function test_folder_button_opens_the_dialog_on_the_box_folder() {
        deliver("DOWNLOADREADY", {progress: "Initialization done."})
        window.updateDownloadFolder("/tmp/")
        compare(text("textInput"), "/tmp/")
        var dialog = child("browseFolder")
        compare(dialog.title, "Please choose a folder...")
        compare([dialog.selectFolder, dialog.selectExisting, dialog.selectMultiple, dialog.sidebarVisible],
                [true, true, false, true])

        mouseClick(child("folderButton"))
        compare(String(dialog.folder), "file:///tmp/")
        verify(dialog.visible)
        dialog.close()
        dialog.rejected()
        compare(Ferrymark.calls, [])
        dialog.accepted()
        compare(Ferrymark.calls, ["downloadFolderSelected:file:///tmp/"])
    }

    // Round trip: the dialog opens on the box's folder and, accepted as it stands, hands that
    // folder back.
    function test_dialog_opens_on_the_box_folder_data() {
        return [
            {tag: "plain", folder: "/tmp/", url: "file:///tmp/"},
            {tag: "'#', '%' and blanks", folder: "/home/ann/C# 100% Games/", url: "file:///home/ann/C%23 100%25 Games/"},
            {tag: "'?'", folder: "/home/ann/What? Games", url: "file:///home/ann/What%3F Games"},
            {tag: "non-ASCII letters", folder: "/home/ann/Spiele für Ann", url: "file:///home/ann/Spiele für Ann"},
            {tag: "an escape in the name", folder: "/home/ann/C%23", url: "file:///home/ann/C%2523"},
        ]
    }

    function test_dialog_opens_on_the_box_folder(data) {
        deliver("DOWNLOADREADY", {progress: "Initialization done."})
        window.updateDownloadFolder(data.folder)
        var dialog = child("browseFolder")
        mouseClick(child("folderButton"))
        verify(dialog.visible)
        compare(String(dialog.folder), data.url)
        dialog.close()
        dialog.accepted()
        compare(Ferrymark.calls, ["downloadFolderSelected:file://" + data.folder])
    }

    // The dialog's URLs, as text for either path style: what follows the prefix is the folder
    // itself, decoded exactly once.
    function test_dialog_hands_over_its_url_decoded_data() {
        return [
            {tag: "'#' and '%'", url: "file:///home/ann/C%23 100%25 Games", handOver: "file:///home/ann/C# 100% Games"},
            {tag: "fully encoded", url: "file:///home/ann/Spiele%20f%C3%BCr%20Ann%3F",
             handOver: "file:///home/ann/Spiele für Ann?"},
            {tag: "once only", url: "file:///home/ann/C%2523", handOver: "file:///home/ann/C%23"},
            {tag: "Windows drive", url: "file:///C:/C%23 100%25 Games", handOver: "file:///C:/C# 100% Games"},
            {tag: "Windows non-ASCII", url: "file:///D:/Spiele f%C3%BCr Ann%3F", handOver: "file:///D:/Spiele für Ann?"},
        ]
    }

    function test_dialog_hands_over_its_url_decoded(data) {
        var dialog = child("browseFolder")
        dialog.folder = data.url
        dialog.accepted()
        compare(Ferrymark.calls, ["downloadFolderSelected:" + data.handOver])
    }

    function test_dialog_selection_wins_over_its_folder() {
        var dialog = child("browseFolder")
        dialog.folder = "file:///home/ann/Games"
        verify(dialog.addSelection("file:///tmp"))
        dialog.accepted()
        compare(Ferrymark.calls, ["downloadFolderSelected:file:///tmp"])
    }

    function test_disabled_folder_button_opens_nothing() {
        deliver("RESUMEREADY", {progress: "Initialization done."})
        mouseClick(child("folderButton"))
        verify(!child("browseFolder").visible)
    }

    function test_folder_box_pointer_and_selection_follow_read_only() {
        deliver("RESUMEREADY", {})
        compare(child("mouseArea").cursorShape, Qt.ArrowCursor)
        compare(child("textInput").selectByMouse, false)
        compare(child("textInput").readOnly, true)
        deliver("DOWNLOADREADY", {})
        compare(child("mouseArea").cursorShape, Qt.IBeamCursor)
        compare(child("textInput").selectByMouse, true)
        compare(child("textInput").readOnly, false)
    }

    function test_tab_leaves_the_folder_box() {
        var input = child("textInput")
        window.requestActivate()
        tryVerify(function() { return window.active })
        input.forceActiveFocus()
        verify(input.activeFocus)
        keyClick(Qt.Key_Tab)
        compare(input.focus, false)
    }
}
