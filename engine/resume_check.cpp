#include "ferrymark.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>

using EntryKind = platform::Disk::Entry::Kind;

platform::Disk::Entry Ferrymark::targetEntry(const FileInfo& file) const {
    if (file.tempFile().empty())
        throw Poco::FileNotFoundException("no target file named", file.name());
    const platform::Disk::Entry entry = disk->entryAt(file.tempFile());
    if (entry.kind == EntryKind::Unknown)
        throw Poco::FileException("cannot look at the target file", file.tempFile());
    return entry;
}

void Ferrymark::verifyFiles() {
    for (const auto& file : downloadInfo.files) {
        const platform::Disk::Entry entry = targetEntry(*file);
        // A link is not the file, whatever it points at; removing the link leaves that alone.
        if (entry.kind == EntryKind::Other ||
            (entry.kind == EntryKind::File && entry.size != static_cast<std::uint64_t>(file->size()))) {
            postReport(Poco::format("File %s size is wrong! Redownload", file->name()));
            resetChunkPlan(*file);
            saveResetPlans();
            Poco::File(file->tempFile()).remove();
        }
        if (targetEntry(*file).kind == EntryKind::Absent) {
            postReport(Poco::format("File %s missing! Redownload", file->name()));
            resetChunkPlan(*file);
        }
    }
    downloadInfo.downloadedBytes = 0;
    for (const auto& file : downloadInfo.files)
        downloadInfo.addDownloadedBytes(static_cast<std::uint64_t>(file->downloadedBytes.load()));
    // The allocation will create the missing files; the resume file must not count them by then.
    saveResetPlans();
}
