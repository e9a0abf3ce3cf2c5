#include "ferrymark.h"

#include "file_writer.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timer.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr std::uint64_t allocationBlockSize = 4 * 1024 * 1024;

const char* const initializingText = "Initializing temporary files...";
const char* const doneText = "Done.";
const char* const invalidFolderText = "Download folder is invalid!";

std::string failedDownloadingText(const FileInfo& file) {
    return "Failed downloading " + file.name() + "!!.";
}

std::string failedInitializingText(const FileInfo& file) {
    return "Failed initializing " + file.name() + "!!.";
}

// Bytes counted for a file whose target file is gone or has changed size cannot be trusted.
// The resume file forgets them before the file is cut or written.
void resetCountedBytes(Ferrymark& engine, FileInfo& file) {
    if (file.downloadedBytes > 0) {
        engine.resetChunkPlan(file);
        engine.downloadInfo.updateDownloadedBytes();
    }
    engine.saveResetPlans();
}

// Gives the file's target file its recorded size in reserved blocks, reporting each block; the
// filler's zeros fill a block where the file system cannot reserve it. A stop suppresses
// the blocks, not the rest: a missing file is created and a plan with counted bytes is reset
// all the same. Throws when the file cannot be made, opened or given its size.
void allocateFile(Ferrymark& engine, FileInfo& file, const char* filler, std::uint64_t& prepared,
                  std::uint64_t phaseTotal) {
    // A negative recorded size gets no block and no cut.
    const bool sizeKnown = file.size() >= 0;
    const std::uint64_t size = sizeKnown ? static_cast<std::uint64_t>(file.size()) : 0;
    Poco::File target(file.tempFile());

    std::uint64_t present = 0;
    if (target.exists()) {
        present = target.getSize();
        if (sizeKnown && present == size) {
            prepared += present;
            return;
        }
        resetCountedBytes(engine, file);
        if (sizeKnown && present > size) {
            target.setSize(size);
            present = size;
        }
        prepared += present;
    } else {
        resetCountedBytes(engine, file);
        if (!target.createFile())
            target.setSize(0);
    }

    std::uint64_t missing = size > present ? size - present : 0;
    if (missing == 0)
        return;
    FileWriter writer(file.tempFile(), *engine.disk);
    std::uint64_t position = present;
    while (missing > 0 && engine.running) {
        const std::uint64_t length = std::min(missing, allocationBlockSize);
        const auto at = static_cast<std::int64_t>(position);
        if (writer.reserve(filler, at, static_cast<std::int64_t>(length)) != 0)
            throw Poco::WriteFileException(file.tempFile());
        position += length;
        prepared += length;
        missing -= length;
        engine.postReport(initializingText, prepared, phaseTotal);
    }
}

} // namespace

Poco::Void Ferrymark::downloadFilesImpl(const Poco::Void&) {
    const auto endResting = [this](const std::string& text) {
        setProgressState(StateWord::ResumeReady);
        progressTimer.stop();
        postReportWithCounts(text);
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
        try {
            Poco::File target(folder);
            target.createDirectories();
            // A plain file of that name counts as present for the creation above.
            if (!target.isDirectory())
                throw Poco::CreateFileException(folder);
        } catch (...) {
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
        for (const auto& file : downloadInfo.files) {
            failureText = failedInitializingText(*file);
            allocateFile(*this, *file, buffer.get(), prepared, phaseTotal);
        }
        if (!running) {
            endResting(doneText);
            return {};
        }

        failureText = "Failed downloading files!!.";
        setProgressState(StateWord::Downloading);
        progressTimer.setPeriodicInterval(1000);
        progressTimer.setStartInterval(1000);
        lastDownloadedBytes = downloadInfo.downloadedBytes;
        progressTimer.start(Poco::TimerCallback<Ferrymark>(*this, &Ferrymark::onProgressTimer),
                            Poco::ThreadPool::defaultPool());

        for (const auto& file : downloadInfo.files) {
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
