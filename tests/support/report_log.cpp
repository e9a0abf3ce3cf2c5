/*
 * Records, in arrival order, each progress report together with the engine's state word at that
 * moment, and each download-folder change, in one mutex-guarded log. The slots are connected
 * directly, so they run on the engine's posting thread. Every append wakes waitFor, and the query
 * methods each work on a copy taken through entries().
 */
#include "report_log.h"

#include "ferrymark.h"

ReportLog::ReportLog(Ferrymark& engine) : engine(engine) {
    connect(&engine, &Ferrymark::progressInfo, this, &ReportLog::onProgressInfo, Qt::DirectConnection);
    connect(&engine, &Ferrymark::downloadFolderChanged, this, &ReportLog::onDownloadFolderChanged,
            Qt::DirectConnection);
}

void ReportLog::onProgressInfo(QVariant info) {
    // The state is read before the lock is taken, on the posting thread, so it is the state the
    // engine had as it sent this report.
    Entry entry{Entry::Report, info.value<ProgressInfo>(), engine.getProgressState(), {}};
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(entry);
    // Wakes every waiter so its predicate is checked again against the new log.
    changed.notify_all();
}

void ReportLog::onDownloadFolderChanged(const QVariant& folder) {
    Entry entry{Entry::Folder, {}, {}, folder.toString()};
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(entry);
    changed.notify_all();
}

std::vector<ReportLog::Entry> ReportLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

// Ticks, the reports marked ignoreMessage, are kept here; texts() is the view that drops them.
std::vector<ProgressInfo> ReportLog::reports() const {
    std::vector<ProgressInfo> result;
    for (const Entry& entry : entries())
        if (entry.kind == Entry::Report)
            result.push_back(entry.info);
    return result;
}

std::vector<std::string> ReportLog::texts() const {
    std::vector<std::string> result;
    for (const ProgressInfo& info : reports())
        if (!info.ignoreMessage)
            result.push_back(info.progress.toStdString());
    return result;
}

// Folder entries are listed whatever they hold, while report entries that are ticks are skipped.
std::vector<std::string> ReportLog::road() const {
    std::vector<std::string> result;
    for (const Entry& entry : entries()) {
        if (entry.kind == Entry::Folder)
            result.push_back("folder:" + entry.folder.toStdString());
        else if (!entry.info.ignoreMessage)
            result.push_back("report:" + entry.info.progress.toStdString());
    }
    return result;
}

std::vector<std::string> ReportLog::stateRoad() const {
    std::vector<std::string> result;
    for (const Entry& entry : entries())
        if (entry.kind == Entry::Report && !entry.info.ignoreMessage)
            result.push_back(entry.stateWord.toStdString() + ":" + entry.info.progress.toStdString());
    return result;
}

std::vector<std::string> ReportLog::folders() const {
    std::vector<std::string> result;
    for (const Entry& entry : entries())
        if (entry.kind == Entry::Folder)
            result.push_back(entry.folder.toStdString());
    return result;
}

bool ReportLog::waitFor(const std::function<bool(const std::vector<Entry>&)>& predicate,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked at once, so entries logged before the call already count. It runs
    // with the mutex held, so calling entries() or any other locking member from it would deadlock
    // on the non-recursive mutex.
    return changed.wait_for(lock, timeout, [&] { return predicate(log); });
}

bool ReportLog::waitForText(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const std::vector<Entry>& entries) {
            for (const Entry& entry : entries)
                if (entry.kind == Entry::Report && !entry.info.ignoreMessage &&
                    entry.info.progress.toStdString() == text)
                    return true;
            return false;
        },
        timeout);
}

// Nothing is notified; a waiter only sees the emptier log when the next entry arrives.
void ReportLog::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}
