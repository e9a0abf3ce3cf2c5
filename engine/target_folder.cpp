#include "ferrymark.h"
#include "path_rules.h"
#include "platform.h"

#include <exception>

void Ferrymark::downloadFolderSelected(QString selectedFolder) {
    // The bootstrap sets "DOWNLOADREADY" only after it has written its own folder, so a
    // hand-over before that (the dialog is open before the first report) cannot race with it.
    if (getProgressState() != StateWord::DownloadReady)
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
