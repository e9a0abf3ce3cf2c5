#pragma once

// The resume file download.json: where it lies, its format, and the saves that keep it from
// counting a byte that a target file does not hold.

#include <atomic>
#include <string>

class DownloadInfo;
class FileInfo;

namespace platform {
class Disk;
}

// The user's local application-data folder, created when missing; "no_folder" when the system
// cannot name or create it.
std::string applicationDataFolder();
// The release's own folder in the application-data folder: it holds the resume file, and it is
// the download's default target folder.
std::string releaseDataFolder(const std::string& gameName);
// download.json in the release's own folder.
std::string resumeFilePath(const std::string& gameName);

// Where the bytes that a document counts must be: on the disk, or also in the very file that
// their target path names, which the engine's own saves require (see standsAtPath).
enum class CountedWhere { OnDisk, AtTargetPath };

// The format, which DownloadInfo's save and load use as their own.
//
// Writes the whole record to the resume file at path (UTF-8) through disk, replacing the file in
// one step and returning once the new file is on the disk. The bytes it counts are forced to the
// disk first, each file's through the file itself; a file whose force fails, now or earlier, is
// counted only as far as a force held it (see UnforcedBytes). Held to the target paths, a file
// whose path no longer names it counts nothing from then on, as after a failed force that lost
// every byte. Throws a Poco file exception when the document cannot be written.
void writeResumeFile(DownloadInfo& release, const std::string& path, platform::Disk& disk,
                     CountedWhere where = CountedWhere::OnDisk);
// Forces the bytes that the files count, as a write held to the target paths does, without
// writing a document.
void forceCountedBytes(DownloadInfo& release, platform::Disk& disk);
// Appends the files stored at path to the release's files and overwrites the other fields; each
// count becomes the sum of what its chunks hold. Throws a Poco::Exception when the file cannot
// be read or holds a state that no download can reach, which is any document that
// writeResumeFile cannot produce.
void readResumeFile(DownloadInfo& release, const std::string& path);

// The engine's saves of its download's resume file. A chunk plan with counted bytes that is reset
// must reach the document before its target file is removed, cut or written: a reset is noted
// here until a save has written it.
class ResumeFile {
public:
    explicit ResumeFile(DownloadInfo& release) : release(release) {}
    ResumeFile(const ResumeFile&) = delete;
    ResumeFile& operator=(const ResumeFile&) = delete;

    // Writes the release to its resume file through disk, counting only bytes that stand at their
    // target paths. Throws what writeResumeFile throws.
    void save(platform::Disk& disk);
    // Forces the counted bytes as a save does and holds them to their paths, without a document.
    void forceCounted(platform::Disk& disk);
    // Gives the file a new chunk plan that the resume file does not know yet.
    void resetChunkPlan(FileInfo& file);
    // Brings the resume file up to date with the plans reset since it was last written. Throws
    // what save throws; the plans then stay unsaved.
    void saveResetPlans(platform::Disk& disk);
    // Where a document of the release is left, it may count bytes of files that a fresh download
    // writes over: it counts as holding reset plans.
    void distrustStoredDocument();

private:
    DownloadInfo& release;
    // Touched by the bootstrap and the download task, which never run at the same time.
    std::atomic<bool> planResetUnsaved{false};
};
