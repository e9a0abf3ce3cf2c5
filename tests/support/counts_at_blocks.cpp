/*
 * Listens for the engine's progress reports and, at each "Initializing temporary files..." report
 * after the first, reads the resume file and records the sum of its files' downloaded bytes. A
 * Poco exception during loading records -1 instead. The connection is direct, so the reading runs
 * on the engine's reporting thread, under the mutex.
 */
#include "counts_at_blocks.h"

#include "download_info.h"
#include "ferrymark.h"
#include "progress_info.h"

#include <Poco/Exception.h>

#include <utility>

CountsAtBlocks::CountsAtBlocks(Ferrymark& engine, std::string resumeFile)
    : resumeFile(std::move(resumeFile)) {
    QObject::connect(
        &engine, &Ferrymark::progressInfo, this,
        [this](const QVariant& info) {
            if (info.value<ProgressInfo>().progress == "Initializing temporary files...")
                onPhaseReport();
        },
        Qt::DirectConnection);
}

std::vector<std::int64_t> CountsAtBlocks::counts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

void CountsAtBlocks::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    phaseReports = 0;
    recorded.clear();
}

void CountsAtBlocks::onPhaseReport() {
    std::lock_guard<std::mutex> lock(mutex);
    // The first report since construction or clear() comes before any block, so it only bumps the
    // count; the second report is the first one recorded.
    if (phaseReports++ == 0)
        return;
    std::int64_t counted = 0;
    try {
        DownloadInfo saved;
        saved.load(resumeFile);
        for (const auto& file : saved.files)
            counted += file->downloadedBytes;
    } catch (const Poco::Exception&) {
        counted = -1;
    }
    recorded.push_back(counted);
}
