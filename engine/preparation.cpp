#include "ferrymark.h"

#include "path_rules.h"
#include "platform.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace {

void proposeFolder(Ferrymark& engine, const std::string& folder) {
    emit engine.downloadFolderChanged(QVariant(QString::fromStdString(folder)));
}

// The bootstrap's hold on running ends before the final state is published, so that a download
// started as soon as the window sees "Initialization done." keeps its flag.
void publishPreparedState(Ferrymark& engine, const char* stateWord) {
    engine.running = false;
    engine.setProgressState(stateWord);
    engine.postReportWithCounts("Initialization done.");
}

void removeIfPresent(const std::string& path) {
    Poco::File file(path);
    if (file.exists())
        file.remove();
}

} // namespace

void Ferrymark::prepareDownload(const GameInfo& game) {
    const std::string resumePath = resumeFilePath(game.gameName());
    if (Poco::File(resumePath).exists()) {
        try {
            downloadInfo.load(resumePath);
            // Every save goes to the folder named after the release it holds.
            if (downloadInfo.gameName() != game.gameName())
                throw Poco::DataFormatException("resume file of another release", downloadInfo.gameName());
            if (downloadInfo.version() == game.version()) {
                proposeFolder(*this, downloadInfo.tempFolder());
                verifyFiles();
                const bool complete = downloadInfo.downloadedBytes >= downloadInfo.totalDownloadSize;
                publishPreparedState(*this, complete ? StateWord::InstallerReady : StateWord::ResumeReady);
                return;
            }
            for (const auto& file : downloadInfo.files)
                removeIfPresent(file->tempFile());
            // INSTALL copies an installer whose name lacks ".exe" to a name with it, and would find
            // the old version's copy there and start it instead of copying the new installer.
            const pathrules::InstallerPaths oldInstaller = pathrules::installerPaths(
                downloadInfo.tempFolder(), downloadInfo.installer(), platform::nativePathStyle());
            if (oldInstaller.launch != oldInstaller.downloaded)
                removeIfPresent(oldInstaller.launch);
            Poco::File(resumePath).remove();
        } catch (const Poco::Exception&) {
            // A resume state that cannot be used or cleared away counts as none: a fresh download follows.
        }
    }

    const std::string releaseFolder =
        pathrules::join(defaultDownloadFolder(), game.gameName(), platform::nativePathStyle());
    Poco::File folder(releaseFolder);
    folder.createDirectories();
    // createDirectories passes over a file that stands where the folder should be.
    if (!folder.isDirectory())
        throw Poco::CreateFileException("cannot create the release folder", releaseFolder);

    downloadInfo.reset();
    // A resume file left by a check that failed half-way may still count bytes of files that the
    // fresh download is about to write over.
    planResetUnsaved = Poco::File(resumePath).exists();
    downloadInfo.setGameName(game.gameName());
    downloadInfo.setInstaller(game.installer());
    downloadInfo.setVersion(game.version());
    for (const auto& file : game.files) {
        auto copy = std::make_unique<FileInfo>(file->name(), file->url(), file->size(), file->hash());
        copy->createChunks();
        downloadInfo.files.push_back(std::move(copy));
    }
    downloadInfo.updateTotals();

    // The release's folder under the local application-data folder is also the default target.
    proposeFolder(*this, releaseFolder);
    downloadInfo.setTempFolder(releaseFolder);
    publishPreparedState(*this, StateWord::DownloadReady);
}
