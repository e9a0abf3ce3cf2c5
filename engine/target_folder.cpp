#include "ferrymark.h"
#include "path_rules.h"
#include "platform.h"

#include <exception>

void Ferrymark::downloadFolderSelected(QString selectedFolder) {
    // The bootstrap sets "DOWNLOADREADY" only after it has written its own folder, so a
    // hand-over before that (the dialog is open before the first report) cannot race with it.
    // The word stays until a started download task replaces it; that task reads the folder, so
    // a hand-over while it is queued or running is ignored as well.
    if (getProgressState() != StateWord::DownloadReady || (downloadTask && !downloadTask->available()))
        return;
    try {
        const std::optional<std::string> folder =
            pathrules::normalizeSelectedFolder(selectedFolder.toStdString(), platform::nativePathStyle());
        if (!folder) {
            downloadInfo.setTempFolder("");
            return;
        }
        downloadInfo.setTempFolder(*folder);
        if (mainWindow)
            mainWindow->setProperty("downloadFolder", QString::fromStdString(*folder));
    } catch (const std::exception&) {
        downloadInfo.setTempFolder("");
    }
}
