#include "ferrymark.h"
#include "path_rules.h"
#include "platform.h"

#include <Poco/FileStream.h>

#include <exception>
#include <vector>

namespace {

using EntryKind = platform::Disk::Entry::Kind;

// Copies the downloaded installer to the launch path, which must be free: the copy is created
// where nothing stands, so that it is never written through a link that someone put there.
bool copyInstaller(platform::Disk& disk, const std::string& from, const std::string& to) {
    Poco::FileInputStream in(from);
    const std::intptr_t copy = disk.createNew(to);
    if (copy == -1)
        return false;
    std::vector<char> buffer(1024 * 1024);
    std::int64_t position = 0;
    bool copied = true;
    while (copied && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        copied = disk.writeAt(copy, buffer.data(), n, position);
        position += static_cast<std::int64_t>(n);
    }
    disk.closeFile(copy);
    return copied && in.eof();
}

// The launch path ends in ".exe"; when the downloaded name lacks that extension, the file is
// copied there once and the copy is started from then on. Only regular files count: a link at
// either path is no installer.
bool installerInPlace(platform::Disk& disk, const std::string& downloadedPath,
                      const std::string& launchPath) {
    const EntryKind launch = disk.entryAt(launchPath).kind;
    if (launch != EntryKind::Absent)
        return launch == EntryKind::File;
    if (disk.entryAt(downloadedPath).kind != EntryKind::File)
        return false;
    return copyInstaller(disk, downloadedPath, launchPath);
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
        // A path that does not parse or a copy that fails: reported below like any other failure.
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
