#include "ferrymark.h"

#include "path_rules.h"
#include "platform.h"
#include "release_folder.h"
#include "stored_release.h"
#include "target_file.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace {

QVariant folderValue(const std::string& folder) {
    return QVariant(QString::fromStdString(folder));
}

void removeIfPresent(const std::string& path) {
    Poco::File file(path);
    if (file.exists())
        file.remove();
}

// Deletes the files that the release lists, wherever they lie, and the copy that INSTALL made of
// its installer: INSTALL copies an installer whose name lacks ".exe" to a name with it, and would
// find the old version's copy there and start it instead of copying the new installer.
void removeReleaseFiles(const DownloadInfo& release) {
    for (const auto& file : release.files)
        removeIfPresent(file->tempFile());
    const pathrules::InstallerPaths installer =
        pathrules::installerPaths(release.tempFolder(), release.installer(), platform::nativePathStyle());
    if (installer.launch != installer.downloaded)
        removeIfPresent(installer.launch);
}

// The release as its manifest gives it: every file with a fresh chunk plan, nothing counted.
void startAfresh(DownloadInfo& release, const GameInfo& game) {
    release.reset();
    release.setGameName(game.gameName());
    release.setInstaller(game.installer());
    release.setVersion(game.version());
    for (const auto& file : game.files) {
        auto copy = std::make_unique<FileInfo>(file->name(), file->url(), file->size(), file->hash());
        copy->createChunks();
        release.files.push_back(std::move(copy));
    }
    release.updateTotals();
}

} // namespace

void Ferrymark::prepareDownload(const GameInfo& game) {
    // Before anything in the folder is read or removed: another program's folder is left alone.
    claimReleaseFolder(*disk, game.gameName());
    const std::string resumePath = resumeFilePath(game.gameName());
    const char* stateWord = nullptr;
    if (Poco::File(resumePath).exists()) {
        try {
            downloadInfo.load(resumePath);
            // Every save goes to the folder named after the release it holds.
            if (downloadInfo.gameName() != game.gameName())
                throw Poco::DataFormatException("resume file of another release", downloadInfo.gameName());
            if (downloadInfo.version() == game.version()) {
                emit downloadFolderChanged(folderValue(downloadInfo.tempFolder()));
                followManifest(downloadInfo, game, resumeFile, *disk);
                verifyFiles();
                const bool complete = downloadInfo.downloadedBytes >= downloadInfo.totalDownloadSize &&
                                      !firstFileNotInPlace(downloadInfo, *disk);
                stateWord = complete ? StateWord::InstallerReady : StateWord::ResumeReady;
            } else {
                removeReleaseFiles(downloadInfo);
                Poco::File(resumePath).remove();
            }
        } catch (const Poco::Exception&) {
            // A resume state that cannot be used or cleared away counts as none: a fresh download follows.
        }
    }

    if (!stateWord) {
        const std::string releaseFolder = makeReleaseFolder(*disk, game.gameName());

        startAfresh(downloadInfo, game);
        // A resume file left by a check that failed half-way may still count bytes of files that
        // the fresh download is about to write over.
        resumeFile.distrustStoredDocument();

        // The release's folder under the local application-data folder is also the default target.
        emit downloadFolderChanged(folderValue(releaseFolder));
        downloadInfo.setTempFolder(releaseFolder);
        stateWord = StateWord::DownloadReady;
    }

    // The bootstrap's hold on running ends before the final state is published, so that a download
    // started as soon as the window sees "Initialization done." keeps its flag.
    running = false;
    setProgressState(stateWord);
    postReportWithCounts("Initialization done.");
}
