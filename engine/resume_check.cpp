#include "ferrymark.h"

#include <Poco/File.h>
#include <Poco/Format.h>

void Ferrymark::verifyFiles() {
    for (const auto& file : downloadInfo.files) {
        Poco::File entry(file->tempFile());
        if (entry.exists() && entry.getSize() != static_cast<Poco::File::FileSize>(file->size())) {
            postReport(Poco::format("File %s size is wrong! Redownload", file->name()));
            resetChunkPlan(*file);
            saveResetPlans();
            entry.remove();
        }
        if (!entry.exists()) {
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
