#include "ferrymark.h"

#include "path_rules.h"
#include "platform.h"

std::string Ferrymark::defaultDownloadFolder() const {
    const std::string folder = platform::localAppDataFolder();
    return folder.empty() ? "no_folder" : folder;
}

std::string Ferrymark::resumeFilePath(const std::string& gameName) const {
    const platform::PathStyle style = platform::nativePathStyle();
    return pathrules::join(pathrules::join(defaultDownloadFolder(), gameName, style), "download.json", style);
}

void Ferrymark::saveDownloadInfo() {
    downloadInfo.save(resumeFilePath(downloadInfo.gameName()));
}
