/*
 * Builds a ProgressInfo from a map that a QML test passes, for emitting through progressInfo.
 */
#include "engine_stand_in.h"

#include "progress_info.h"

QVariant EngineStandIn::report(const QVariantMap& fields) const {
    ProgressInfo info;
    // A missing progress becomes an empty string; missing numbers fall back to 0 and flags to
    // false.
    info.progress = fields.value("progress").toString();
    info.downloadSpeed = fields.value("downloadSpeed", 0).toFloat();
    info.downloadedBytes = fields.value("downloadedBytes", 0).toFloat();
    info.totalBytes = fields.value("totalBytes", 0).toFloat();
    info.shouldQuit = fields.value("shouldQuit", false).toBool();
    info.ignoreMessage = fields.value("ignoreMessage", false).toBool();
    return QVariant::fromValue(info);
}
