/*
 * Carries progress from the engine's work to the window: makeReport builds a ProgressNotification
 * with text and byte counts as floats, postReport and the progress timer post such notifications
 * on the notification center, and onProgressNotification turns each into a ProgressInfo with
 * counts in KiB and emits it as a QVariant.
 */
#include "ferrymark.h"

namespace {

// Counts are kept in 64-bit integers and become the nearest float only in a report.
float reportFloat(std::uint64_t count) {
    return static_cast<float>(static_cast<double>(count));
}

} // namespace

void Ferrymark::onProgressNotification(const Poco::AutoPtr<ProgressNotification>& notification) {
    ProgressInfo info;
    info.progress = notification->progress;
    info.downloadSpeed = notification->downloadSpeed;
    // Multiplying by 1/1024 turns bytes into KiB; 1048576 bytes become 1024.0.
    info.downloadedBytes = notification->downloadedBytes * (1.0f / 1024.0f);
    info.totalBytes = notification->totalBytes * (1.0f / 1024.0f);
    info.elapsedTime = notification->elapsedTime;
    info.progressState = notification->progressState;
    info.shouldQuit = notification->shouldQuit;
    info.ignoreMessage = notification->ignoreMessage;
    emit progressInfo(QVariant::fromValue(info));
}

void Ferrymark::onProgressTimer(Poco::Timer&) {
    const std::uint64_t current = downloadInfo.downloadedBytes;
    // Bytes counted since the previous tick, so the speed is per timer period; the count is stored
    // at once for the next tick.
    const std::uint64_t speed = current - lastDownloadedBytes;
    lastDownloadedBytes = current;
    Poco::AutoPtr<ProgressNotification> tick = makeReport("", current, downloadInfo.totalDownloadSize);
    tick->downloadSpeed = reportFloat(speed);
    // A tick's text is empty; the flag marks it as carrying only counts and speed.
    tick->ignoreMessage = true;
    notificationCenter.postNotification(tick);
}

Poco::AutoPtr<ProgressNotification> Ferrymark::makeReport(const std::string& text, std::uint64_t downloaded,
                                                          std::uint64_t total) const {
    Poco::AutoPtr<ProgressNotification> notification = new ProgressNotification;
    notification->progress = QString::fromStdString(text);
    notification->downloadedBytes = reportFloat(downloaded);
    notification->totalBytes = reportFloat(total);
    return notification;
}

void Ferrymark::postReport(const std::string& text, std::uint64_t downloaded, std::uint64_t total) {
    notificationCenter.postNotification(makeReport(text, downloaded, total));
}

void Ferrymark::postReportWithCounts(const std::string& text) {
    postReport(text, downloadInfo.downloadedBytes, downloadInfo.totalDownloadSize);
}
