#include "ferrymark.h"

#include "target_file.h"

#include <Poco/File.h>
#include <Poco/Format.h>

using EntryKind = platform::Disk::Entry::Kind;

void Ferrymark::verifyFiles() {
    for (const auto& file : downloadInfo.files) {
        const platform::Disk::Entry entry = targetEntry(*disk, *file);
        // A link is not the file, whatever it points at; removing the link leaves that alone.
        if (entry.kind == EntryKind::Other ||
            (entry.kind == EntryKind::File && entry.size != static_cast<std::uint64_t>(file->size()))) {
            postReport(Poco::format("File %s size is wrong! Redownload", file->name()));
            resumeFile.resetChunkPlan(*file);
            resumeFile.saveResetPlans(*disk);
            Poco::File(file->tempFile()).remove();
        }
        if (targetEntry(*disk, *file).kind == EntryKind::Absent) {
            postReport(Poco::format("File %s missing! Redownload", file->name()));
            resumeFile.resetChunkPlan(*file);
        }
    }
    downloadInfo.updateDownloadedBytes();
    // The allocation will create the missing files; the resume file must not count them by then.
    resumeFile.saveResetPlans(*disk);
}
