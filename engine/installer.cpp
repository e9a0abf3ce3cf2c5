#include "ferrymark.h"
#include "open_file.h"
#include "path_rules.h"
#include "platform.h"

#include <exception>
#include <vector>

namespace {

using EntryKind = platform::Disk::Entry::Kind;

// Copies the installer that source holds to the launch path, which must be free: the copy is
// created where nothing stands, so that it is never written through a link that someone put
// there, and only the user may read it.
bool copyInstaller(platform::Disk& disk, std::intptr_t source, const std::string& to) {
    const OpenFile copy(disk, disk.createPrivate(to));
    if (copy.handle == -1)
        return false;
    std::vector<char> buffer(1024 * 1024);
    for (std::int64_t position = 0;;) {
        const std::int64_t read = disk.readAt(source, buffer.data(), buffer.size(), position);
        if (read <= 0)
            return read == 0;
        if (!disk.writeAt(copy.handle, buffer.data(), static_cast<std::size_t>(read), position))
            return false;
        position += read;
    }
}

// The launch path ends in ".exe"; when the downloaded name lacks that extension, the file is
// copied there once and the copy is started from then on. Only regular files count: a link at
// either path is no installer. The copy reads the downloaded file that was checked, held open from
// the check to the copy's end, so that nothing put in its place meanwhile is read.
bool installerInPlace(platform::Disk& disk, const std::string& downloadedPath,
                      const std::string& launchPath) {
    const EntryKind launch = disk.entryAt(launchPath).kind;
    if (launch != EntryKind::Absent)
        return launch == EntryKind::File;
    const OpenFile downloaded(disk, disk.openUnreplaceable(downloadedPath));
    return downloaded.handle != -1 && copyInstaller(disk, downloaded.handle, launchPath);
}

} // namespace

void Ferrymark::startInstaller() {
    bool started = false;
    try {
        const pathrules::InstallerPaths installer = pathrules::installerPaths(
            downloadInfo.tempFolder(), downloadInfo.installer(), platform::nativePathStyle());
        started = installerInPlace(*disk, installer.downloaded, installer.launch) &&
                  platform::startVerifiedProgram(installer.launch);
    } catch (const std::exception&) {
        // A path that does not parse, or no memory for the copy: reported below like any other failure.
    }

    if (!started) {
        setProgressState(StateWord::Error);
        Poco::AutoPtr<ProgressNotification> report =
            makeReport("Error launching installer! Please restart downloader ant try again!", 0, 0);
        report->progressState = ProgressInfo::ProgressState::Error;
        notificationCenter.postNotification(report);
        return;
    }

    Poco::AutoPtr<ProgressNotification> report = makeReport("Installer launched.", 0, 0);
    report->shouldQuit = true;
    notificationCenter.postNotification(report);
}
