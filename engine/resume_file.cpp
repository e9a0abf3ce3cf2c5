#include "ferrymark.h"

#include "path_rules.h"
#include "platform.h"

#include <algorithm>

std::string Ferrymark::defaultDownloadFolder() const {
    const std::string folder = platform::localAppDataFolder();
    return folder.empty() ? "no_folder" : folder;
}

std::string Ferrymark::resumeFilePath(const std::string& gameName) const {
    const platform::PathStyle style = platform::nativePathStyle();
    return pathrules::join(pathrules::join(defaultDownloadFolder(), gameName, style), "download.json", style);
}

void Ferrymark::saveDownloadInfo() {
    downloadInfo.save(resumeFilePath(downloadInfo.gameName()), *disk);
}

void Ferrymark::resetChunkPlan(FileInfo& file) {
    // A plan that counted nothing is stored as counting nothing already. The file's own count
    // decides too: a record without chunks can still count bytes.
    const bool counted =
        file.downloadedBytes > 0 || std::any_of(file.chunks.begin(), file.chunks.end(),
                                                [](const auto& chunk) { return chunk->downloaded > 0; });
    file.createChunks();
    if (counted)
        planResetUnsaved = true;
}

void Ferrymark::saveResetPlans() {
    if (!planResetUnsaved)
        return;
    saveDownloadInfo();
    planResetUnsaved = false;
}
