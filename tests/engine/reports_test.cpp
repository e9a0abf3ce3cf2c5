/*
 * Checks how progress reports leave the engine: the defaults of ProgressInfo and
 * ProgressNotification, their registration with Qt's meta-object system, and what a ReportLog
 * collects after posted reports, timer ticks and a stop. Byte counts are handed over as KiB floats
 * while the speed stays in bytes, and each test pins one such conversion with exact numbers. The
 * ReportRoad fixture pairs one Ferrymark with a log attached to it, so every report the engine
 * posts during a test is captured in order.
 */
#include "ferrymark.h"
#include "report_log.h"

#include <gtest/gtest.h>

#include <QMetaProperty>

namespace {

// Takes the fields one by one, so the same checks serve ProgressInfo and ProgressNotification,
// which hold fields of the same names.
void expectDefaults(const QString& progress, float speed, float downloaded, float total,
                    const QString& elapsed, ProgressInfo::ProgressState state, bool shouldQuit,
                    bool ignoreMessage) {
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_EQ(speed, 0.0f);
    EXPECT_EQ(downloaded, 0.0f);
    EXPECT_EQ(total, 0.0f);
    EXPECT_TRUE(elapsed.isEmpty());
    EXPECT_EQ(state, ProgressInfo::ProgressState::Initializing);
    EXPECT_FALSE(shouldQuit);
    EXPECT_FALSE(ignoreMessage);
}

TEST(ProgressTypes, StartWithEmptyTextsZerosAndInitializing) {
    const ProgressInfo info;
    expectDefaults(info.progress, info.downloadSpeed, info.downloadedBytes, info.totalBytes, info.elapsedTime,
                   info.progressState, info.shouldQuit, info.ignoreMessage);
    Poco::AutoPtr<ProgressNotification> notification = new ProgressNotification;
    expectDefaults(notification->progress, notification->downloadSpeed, notification->downloadedBytes,
                   notification->totalBytes, notification->elapsedTime, notification->progressState,
                   notification->shouldQuit, notification->ignoreMessage);
}

TEST(ProgressTypes, AreKnownToTheMetaObjectSystemByName) {
    EXPECT_EQ(QMetaType::type("ProgressInfo"), qMetaTypeId<ProgressInfo>());
    const QMetaObject& meta = ProgressInfo::staticMetaObject;
    EXPECT_STREQ(meta.className(), "ProgressInfo");
    ASSERT_EQ(meta.propertyCount(), 8);
    const char* names[] = {"progress",    "downloadSpeed", "downloadedBytes", "totalBytes",
                           "elapsedTime", "progressState", "shouldQuit",      "ignoreMessage"};
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(meta.property(i).name(), names[i]);
    // Index 5 is progressState, the one property expected to be an enum; its enumerator has nine
    // keys and maps "Error" to 8.
    EXPECT_TRUE(meta.property(5).isEnumType());
    ASSERT_EQ(meta.enumeratorCount(), 1);
    EXPECT_EQ(meta.enumerator(0).keyCount(), 9);
    EXPECT_EQ(meta.enumerator(0).keyToValue("Error"), 8);

    ProgressInfo info;
    info.progress = "a";
    // The property is written through the meta-object rather than the member, so the round trip
    // checks that the named property reaches the right field.
    EXPECT_TRUE(meta.property(0).writeOnGadget(&info, QString("a")));
    EXPECT_EQ(info.progress, "a");
    EXPECT_TRUE(meta.property(1).writeOnGadget(&info, 2.5f));
    EXPECT_EQ(meta.property(1).readOnGadget(&info).toFloat(), 2.5f);
}

class ReportRoad : public ::testing::Test {
protected:
    Ferrymark engine;
    ReportLog log{engine};
};

TEST_F(ReportRoad, ByteCountsArriveInKiBAndTheSpeedInBytes) {
    Poco::AutoPtr<ProgressNotification> notification = engine.makeReport("text", 1536, 1048576);
    notification->downloadSpeed = 3000;
    engine.notificationCenter.postNotification(notification);
    engine.postReport("big", 16777217, 0);

    const auto reports = log.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].progress, "text");
    // 1536 bytes become 1.5 KiB and 1048576 bytes become 1024 KiB, while the speed set directly on
    // the notification arrives unchanged as 3000.
    EXPECT_EQ(reports[0].downloadedBytes, 1.5f);
    EXPECT_EQ(reports[0].totalBytes, 1024.0f);
    EXPECT_EQ(reports[0].downloadSpeed, 3000.0f);
    // 16777217 is 2^24 + 1; the report holds exactly 16384.0 KiB, so the odd byte does not survive
    // the float.
    EXPECT_EQ(reports[1].downloadedBytes, 16384.0f);
}

TEST_F(ReportRoad, ATickReportsTheBytesSinceThePreviousTickAndKeepsTheText) {
    engine.downloadInfo.totalDownloadSize = 10240;
    engine.downloadInfo.downloadedBytes = 5120;
    engine.lastDownloadedBytes = 2048;
    Poco::Timer unused;
    engine.onProgressTimer(unused);
    engine.onProgressTimer(unused);

    const auto reports = log.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const ProgressInfo& tick : reports) {
        EXPECT_TRUE(tick.ignoreMessage);
        EXPECT_TRUE(tick.progress.isEmpty());
        // 5120 bytes are 5 KiB and 10240 bytes are 10 KiB on both ticks, since neither count
        // changes between them.
        EXPECT_EQ(tick.downloadedBytes, 5.0f);
        EXPECT_EQ(tick.totalBytes, 10.0f);
    }
    // The first tick reports 5120 - 2048 = 3072 bytes; it then stores 5120 as the last count, so
    // the second tick finds no new bytes and reports 0.
    EXPECT_EQ(reports[0].downloadSpeed, 3072.0f);
    EXPECT_EQ(reports[1].downloadSpeed, 0.0f);
    EXPECT_EQ(engine.lastDownloadedBytes, 5120u);
}

TEST_F(ReportRoad, StopIsReportedBeforeItReturnsAndLeavesTheStateWord) {
    engine.setProgressState("DOWNLOADING");
    engine.downloadInfo.totalDownloadSize = 4096;
    engine.downloadInfo.downloadedBytes = 1024;
    engine.running = true;

    // The report is expected before the call returns: 1024 and 4096 bytes arrive as 1 and 4 KiB,
    // with the state word set before the stop.
    engine.stopDownload();

    EXPECT_FALSE(engine.running);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].info.progress, "Stopping download please wait...");
    EXPECT_EQ(entries[0].info.downloadedBytes, 1.0f);
    EXPECT_EQ(entries[0].info.totalBytes, 4.0f);
    EXPECT_EQ(entries[0].stateWord, "DOWNLOADING");
    EXPECT_EQ(engine.getProgressState(), "DOWNLOADING");
}

} // namespace
