#include "ferrymark.h"

#include "file_writer.h"
#include "release_folder.h"
#include "resume_saver.h"
#include "target_file.h"

#include <Poco/Exception.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timer.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>

namespace {

constexpr std::uint64_t allocationBlockSize = 4 * 1024 * 1024;
// The window shows the bytes of each tick as the speed per second.
constexpr long tickInterval = 1000;

const char* const initializingText = "Initializing temporary files...";
const char* const doneText = "Done.";
const char* const invalidFolderText = "Download folder is invalid!";

std::string failedDownloadingText(const FileInfo& file) {
    return "Failed downloading " + file.name() + "!!.";
}

std::string failedInitializingText(const FileInfo& file) {
    return "Failed initializing " + file.name() + "!!.";
}

// What the allocation works with.
struct Allocation {
    DownloadInfo& release;
    platform::Disk& disk;
    ResumeFile& resumeFile;
    const std::atomic<bool>& running;
    // Reports a block reserved, with the bytes prepared so far.
    std::function<void(std::uint64_t prepared)> reportBlock;
};

// Bytes counted for a file whose target file is gone or has changed size cannot be trusted.
// The resume file forgets them before the file is cut or written.
void resetCountedBytes(const Allocation& allocation, FileInfo& file) {
    if (file.downloadedBytes > 0) {
        allocation.resumeFile.resetChunkPlan(file);
        allocation.release.updateDownloadedBytes();
    }
    allocation.resumeFile.saveResetPlans(allocation.disk);
}

// A negative recorded size gets no block and no cut.
std::uint64_t recordedSize(const FileInfo& file) {
    return file.size() >= 0 ? static_cast<std::uint64_t>(file.size()) : 0;
}

// The first file whose missing bytes, with those of the files before it, exceed what the target
// folder's disk has free; none when they all fit, or when the disk cannot tell its free space
// (the blocks then fail one by one where it is full). A file that is not present as a regular
// file counts whole.
const FileInfo* firstFileThatDoesNotFit(const DownloadInfo& release, platform::Disk& disk,
                                        const std::string& folder) {
    const std::optional<std::uint64_t> free = disk.freeSpace(folder);
    if (!free)
        return nullptr;
    std::uint64_t needed = 0;
    for (const auto& file : release.files) {
        const std::uint64_t size = recordedSize(*file);
        const platform::Disk::Entry entry = disk.entryAt(file->tempFile());
        const std::uint64_t present = entry.kind == platform::Disk::Entry::Kind::File ? entry.size : 0;
        const std::uint64_t missing = size > present ? size - present : 0;
        if (missing > *free - needed)
            return file.get();
        needed += missing;
    }
    return nullptr;
}

// Gives the file's target file its recorded size in reserved blocks, reporting each block; the
// filler's zeros fill a block where the file system cannot reserve it. A stop suppresses
// the blocks, not the rest: a missing file is created and a plan with counted bytes is reset
// all the same. Throws when the file cannot be made, opened or given its size, and when a link
// or anything else that is no regular file stands in its place.
void allocateFile(const Allocation& allocation, FileInfo& file, const char* filler, std::uint64_t& prepared) {
    using Kind = platform::Disk::Entry::Kind;
    platform::Disk& disk = allocation.disk;
    const bool sizeKnown = file.size() >= 0;
    const std::uint64_t size = recordedSize(file);
    const platform::Disk::Entry target = targetEntry(disk, file);

    std::uint64_t present = 0;
    if (target.kind == Kind::File) {
        present = target.size;
        if (sizeKnown && present == size) {
            prepared += present;
            return;
        }
        resetCountedBytes(allocation, file);
        if (sizeKnown && present > size) {
            cutTarget(disk, file, size);
            present = size;
        }
        prepared += present;
    } else if (target.kind == Kind::Absent) {
        resetCountedBytes(allocation, file);
        createTarget(disk, file);
    } else {
        // Whatever it points at is not ours to write; the bytes counted for the file are gone.
        resetCountedBytes(allocation, file);
        throw Poco::FileException("no regular file in place of the target file", file.tempFile());
    }

    std::uint64_t missing = size > present ? size - present : 0;
    if (missing == 0)
        return;
    FileWriter writer(file, disk);
    std::uint64_t position = present;
    while (missing > 0 && allocation.running) {
        const std::uint64_t length = std::min(missing, allocationBlockSize);
        const auto at = static_cast<std::int64_t>(position);
        if (writer.reserve(filler, at, static_cast<std::int64_t>(length)) != 0)
            throw Poco::WriteFileException(file.tempFile());
        position += length;
        prepared += length;
        missing -= length;
        allocation.reportBlock(prepared);
    }
}

// Makes the target folder and the folders missing above it; false when it cannot be had. The
// release's own folder, which holds the resume file and is the default target, may have gone since
// the start: made again, it gets the engine's mark before anything is written in it, and a folder
// that another program put in its place meanwhile is none to write in.
bool makeTargetFolder(platform::Disk& disk, const std::string& folder, const std::string& gameName) {
    if (!platform::makeFolder(folder))
        return false;
    try {
        claimReleaseFolder(disk, gameName);
    } catch (const Poco::Exception&) {
        return false;
    }
    return true;
}

// Whether a file's last save has failed or a force has lost bytes of a file, so far.
bool saveFailed(const DownloadInfo& release, const std::optional<ResumeSaver>& saver) {
    return (saver && saver->failedFile()) ||
           std::any_of(release.files.begin(), release.files.end(),
                       [](const auto& file) { return file->unforced.lost(); });
}

// Waits for the transfer's last save, forces what a file that failed left unforced, holds every
// counted byte to its target path once more, and takes back every count that a failed force or a
// file gone from its path lost, so that the task leaves no counted byte off the disk. Returns the
// first file of the list whose last save failed or whose bytes were lost; null when none.
const FileInfo* settleSaves(DownloadInfo& release, ResumeFile& resumeFile, platform::Disk& disk,
                            std::optional<ResumeSaver>& saver) {
    const FileInfo* unsaved = nullptr;
    if (saver) {
        // A failure left over that no last save had is one that a file's failing tasks asked
        // for; that file's own failure ends the task.
        saver->finish();
        unsaved = saver->failedFile();
        saver.reset();
    }
    resumeFile.forceCounted(disk);
    const FileInfo* failed = nullptr;
    bool takenBack = false;
    for (const auto& file : release.files) {
        const bool lost = file->takeBackLostBytes();
        takenBack = takenBack || lost;
        if (!failed && (lost || file.get() == unsaved))
            failed = file.get();
    }
    if (!takenBack)
        return failed;
    release.updateDownloadedBytes();
    // The last document may count bytes of a file that has gone from its path since it was
    // written. Where this save fails too, the failed file's report tells of it.
    try {
        resumeFile.save(disk);
    } catch (const Poco::Exception&) {
    }
    return failed;
}

} // namespace

Poco::Void Ferrymark::downloadFilesImpl(const Poco::Void&) {
    // One saver for the whole transfer, so that a file's last save is written while the next
    // file is fetched; every end of the task waits for it.
    std::optional<ResumeSaver> saver;
    std::optional<const FileInfo*> settled;
    const auto unsavedFile = [&] {
        if (!settled) {
            transferSaver = nullptr;
            settled = settleSaves(downloadInfo, resumeFile, *disk, saver);
        }
        return *settled;
    };
    // A file whose bytes could not be saved names the failure, whatever else ended the task.
    const auto endResting = [&](const std::string& text) {
        const FileInfo* unsaved = unsavedFile();
        setProgressState(StateWord::ResumeReady);
        progressTimer.stop();
        postReportWithCounts(unsaved ? failedDownloadingText(*unsaved) : text);
    };
    // What the report says when something unforeseen ends the task; kept up to date as it goes.
    std::string failureText = "Failed initializing temporary files!!.";
    try {
        const std::string folder = downloadInfo.tempFolder();
        if (folder.empty()) {
            postReportWithCounts(invalidFolderText);
            return {};
        }

        setProgressState(StateWord::InitializingFiles);
        if (!makeTargetFolder(*disk, folder, downloadInfo.gameName())) {
            setProgressState(StateWord::DownloadReady);
            postReportWithCounts(invalidFolderText);
            return {};
        }

        const std::uint64_t phaseTotal = downloadInfo.totalDownloadSize;
        std::uint64_t prepared = 0;
        postReportWithCounts(initializingText);
        // Zeros from calloc, not a vector: the system hands them over without touching a page,
        // and only a file system that cannot reserve ever reads them. Filling 4 MiB took longer
        // than reserving a gigabyte.
        const std::unique_ptr<char, decltype(&std::free)> buffer(
            static_cast<char*>(std::calloc(allocationBlockSize, 1)), &std::free);
        if (!buffer)
            throw std::bad_alloc();
        // Every file gets its path before the first save, which may come with the first file: a
        // resume file that lacks a path fails the next resume check.
        for (const auto& file : downloadInfo.files)
            if (file->tempFile().empty())
                file->setTempFile(downloadInfo.targetFilePath(file->name()));
        // Nothing is created, cut or reserved for a release that cannot fit.
        if (const FileInfo* file = firstFileThatDoesNotFit(downloadInfo, *disk, folder)) {
            endResting(failedInitializingText(*file));
            return {};
        }
        const auto reportBlock = [&](std::uint64_t bytes) {
            postReport(initializingText, bytes, phaseTotal);
        };
        const Allocation allocation{downloadInfo, *disk, resumeFile, running, reportBlock};
        for (const auto& file : downloadInfo.files) {
            failureText = failedInitializingText(*file);
            allocateFile(allocation, *file, buffer.get(), prepared);
        }
        if (!running) {
            endResting(doneText);
            return {};
        }

        failureText = "Failed downloading files!!.";
        setProgressState(StateWord::Downloading);
        progressTimer.setPeriodicInterval(tickInterval);
        progressTimer.setStartInterval(tickInterval);
        lastDownloadedBytes = downloadInfo.downloadedBytes;
        progressTimer.start(Poco::TimerCallback<Ferrymark>(*this, &Ferrymark::onProgressTimer),
                            Poco::ThreadPool::defaultPool());

        saver.emplace([this] { saveDownloadInfo(); });
        transferSaver = &*saver;
        for (const auto& file : downloadInfo.files) {
            // An earlier file that could not be saved ends the task before the next one begins.
            if (saveFailed(downloadInfo, saver)) {
                endResting(failureText);
                return {};
            }
            failureText = failedDownloadingText(*file);
            postReportWithCounts("Downloading " + file->name() + "...");
            if (!downloadFile(file.get())) {
                endResting(failedDownloadingText(*file));
                return {};
            }
            if (!running) {
                endResting(doneText);
                return {};
            }
        }

        if (unsavedFile()) {
            endResting(failureText);
            return {};
        }
        // What the installer needs is the release at its paths, whatever the counts say.
        if (const FileInfo* missing = firstFileNotInPlace(downloadInfo, *disk)) {
            endResting(failedDownloadingText(*missing));
            return {};
        }
        setProgressState(StateWord::InstallerReady);
        postReportWithCounts(doneText);
        progressTimer.stop();
        running = false;
        return {};
    } catch (...) {
        // Whatever failed, the task must not leave a working state word or a running timer.
    }
    endResting(failureText);
    return {};
}
