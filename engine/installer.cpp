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
        const platform::PathStyle style = platform::nativePathStyle();
        const std::string downloadedPath =
            pathrules::join(downloadInfo.tempFolder(), downloadInfo.installer(), style);
        const std::string launchPath = pathrules::installerLaunchPath(downloadedPath, style);
        started = installerInPlace(downloadedPath, launchPath) && platform::verifyCodeSignature(launchPath) &&
                  platform::startProgram(launchPath);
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
