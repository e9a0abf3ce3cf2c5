#pragma once

#include "game_info.h"
#include "platform.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>
#include <string>

// The engine's download state: the release, its byte counts and the target folder.
// Written to and read from the resume file download.json.
class DownloadInfo : public GameInfo {
public:
    DownloadInfo() = default;

    std::string tempFolder() const { return tempFolder_; }
    void setTempFolder(const std::string& folder) { tempFolder_ = folder; }
    // Where the allocation puts a file of this name: the target folder, one separator, the name.
    std::string targetFilePath(const std::string& name) const;

    void addDownloadedBytes(std::uint64_t n) { downloadedBytes += n; }

    // Empties the record: no files, "unknown" name, no installer, no folder, both counts 0.
    void reset();
    // Total = sum of the files' sizes, downloaded = sum of the files' counts.
    void updateTotals();
    // Downloaded = sum of the files' counts.
    void updateDownloadedBytes();

    // The resume file's own operations, as resume_file.h tells: writes the whole record to the
    // resume file at path through disk, the bytes it counts forced to the disk first; reads the
    // record back from the resume file at path.
    void save(const std::string& path, platform::Disk& disk = platform::systemDisk());
    void load(const std::string& path);

    std::uint64_t totalDownloadSize = 0;
    std::atomic<std::uint64_t> downloadedBytes{0};
    Poco::Mutex saveMutex;

private:
    std::string tempFolder_;
};
