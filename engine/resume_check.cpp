#include "ferrymark.h"

#include <Poco/File.h>
#include <Poco/Format.h>

void Ferrymark::verifyFiles() {
    for (const auto& file : downloadInfo.files) {
        Poco::File entry(file->tempFile());
        if (entry.exists() && entry.getSize() != static_cast<Poco::File::FileSize>(file->size())) {
            postReport(Poco::format("File %s size is wrong! Redownload", file->name()));
            entry.remove();
            file->createChunks();
        }
        if (!entry.exists()) {
            postReport(Poco::format("File %s missing! Redownload", file->name()));
            file->createChunks();
        }
    }
    downloadInfo.downloadedBytes = 0;
    for (const auto& file : downloadInfo.files)
        downloadInfo.addDownloadedBytes(static_cast<std::uint64_t>(file->downloadedBytes.load()));
}
