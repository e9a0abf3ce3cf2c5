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

    // Writes the whole record to the resume file at path (UTF-8) through disk, replacing the file
    // in one step and returning once the new file is on the disk. The bytes it counts are forced
    // to the disk first, each file's through the file itself; a file whose force fails, now or
    // earlier, is counted only as far as a force held it (see UnforcedBytes). Throws a Poco file
    // exception when the document cannot be written.
    void save(const std::string& path, platform::Disk& disk = platform::systemDisk());
    // Forces the bytes that the files count, as a save does, without writing a document.
    void forceCounted();
    // Appends the files stored at path to files and overwrites the other fields; each count
    // becomes the sum of what its chunks hold. Throws a Poco::Exception when the file cannot be
    // read or holds a state that no download can reach.
    void load(const std::string& path);

    std::uint64_t totalDownloadSize = 0;
    std::atomic<std::uint64_t> downloadedBytes{0};
    Poco::Mutex saveMutex;

private:
    std::string tempFolder_;
};
