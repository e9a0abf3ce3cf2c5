/*
 * Keeps the release's byte counters in step with its files and maps file names into the target
 * folder; saving and loading go through the resume-file functions.
 */
#include "download_info.h"

#include "path_rules.h"
#include "resume_file.h"

void DownloadInfo::reset() {
    downloadedBytes = 0;
    tempFolder_.clear();
    totalDownloadSize = 0;
    resetGame();
}

void DownloadInfo::updateTotals() {
    // Sums restart from zero, so a repeat call gives the same result; each file's count is loaded
    // separately, not as one snapshot.
    downloadedBytes = 0;
    totalDownloadSize = 0;
    for (const auto& file : files) {
        totalDownloadSize += static_cast<std::uint64_t>(file->size());
        downloadedBytes += static_cast<std::uint64_t>(file->downloadedBytes.load());
    }
}

void DownloadInfo::updateDownloadedBytes() {
    downloadedBytes = 0;
    for (const auto& file : files)
        downloadedBytes += static_cast<std::uint64_t>(file->downloadedBytes.load());
}

std::string DownloadInfo::targetFilePath(const std::string& name) const {
    return pathrules::join(tempFolder_, name, platform::nativePathStyle());
}

void DownloadInfo::save(const std::string& path, platform::Disk& disk) {
    writeResumeFile(*this, path, disk);
}

void DownloadInfo::load(const std::string& path) {
    readResumeFile(*this, path);
}
