#include "ferrymark.h"
#include "path_rules.h"
#include "platform.h"

#include <Poco/File.h>

#include <exception>

namespace {

// The launch path ends in ".exe"; when the downloaded name lacks that extension, the file is
// copied there once and the copy is started from then on.
bool installerInPlace(const std::string& downloadedPath, const std::string& launchPath) {
    if (Poco::File(launchPath).exists())
        return true;
    const Poco::File downloaded(downloadedPath);
    if (!downloaded.exists())
        return false;
    downloaded.copyTo(launchPath);
    return true;
}

} // namespace

void Ferrymark::startInstaller() {
    bool started = false;
    try {
        const pathrules::InstallerPaths installer = pathrules::installerPaths(
            downloadInfo.tempFolder(), downloadInfo.installer(), platform::nativePathStyle());
        started = installerInPlace(installer.downloaded, installer.launch) &&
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
