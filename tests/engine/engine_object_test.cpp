/*
 * Tests the Ferrymark engine's Qt interface and its exit wait. The first tests check three things:
 * a fresh engine is idle, progressState can be written through the meta-object without emitting
 * progressInfo, and the expected signals and slots are registered. The exit-wait tests call
 * waitForWorkToStop in three situations. Nothing has started; a bootstrap is held at one stage
 * through environment overrides; or a download is trickling from the test server. They check how
 * long the wait takes, what gets logged, the running flag and whether the data folder stays empty.
 */
#include "ferrymark.h"
#include "session_fixture.h"
#include "silent_server.h"
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

// Truncates the steady-clock time elapsed since start to whole milliseconds, for the timing bounds
// below.
long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(EngineObject, StartsIdle) {
    Ferrymark engine;
    EXPECT_EQ(engine.getProgressState(), "");
    EXPECT_FALSE(engine.running);
    EXPECT_EQ(engine.mainWindow, nullptr);
    // qt_metacast with the class name returns the object itself only if the meta-object is
    // registered under the name "Ferrymark".
    EXPECT_EQ(engine.qt_metacast("Ferrymark"), &engine);
}

TEST(EngineObject, StateWordWritesFromQmlReplaceTheWordSilently) {
    Ferrymark engine;
    const QMetaProperty property =
        engine.metaObject()->property(engine.metaObject()->indexOfProperty("progressState"));
    ASSERT_TRUE(property.isValid());
    // With no notify signal, QML bindings are not told of writes; the spy below confirms
    // progressInfo also stays silent.
    EXPECT_FALSE(property.hasNotifySignal());
    EXPECT_TRUE(property.isWritable());

    QSignalSpy reports(&engine, &Ferrymark::progressInfo);
    EXPECT_TRUE(engine.setProperty("progressState", "RESUMEREADY"));
    EXPECT_EQ(engine.property("progressState").toString(), "RESUMEREADY");
    // Writing the same word a second time still succeeds and leaves it unchanged.
    EXPECT_TRUE(engine.setProperty("progressState", "RESUMEREADY"));
    EXPECT_EQ(engine.getProgressState(), "RESUMEREADY");
    EXPECT_TRUE(engine.setProperty("progressState", "ERROR"));
    EXPECT_EQ(engine.getProgressState(), "ERROR");
    EXPECT_EQ(reports.count(), 0);
}

TEST(EngineObject, InterfaceHasTheWindowsMembers) {
    const QMetaObject& meta = Ferrymark::staticMetaObject;
    // indexOfMethod returns -1 for an absent normalized signature; streaming the signature names
    // the missing one on failure.
    for (const char* signature :
         {"progressInfo(QVariant)", "downloadFolderChanged(QVariant)", "initialize(QObject*)",
          "downloadFolderSelected(QString)", "startDownload()", "stopDownload()", "startInstaller()"})
        EXPECT_GE(meta.indexOfMethod(signature), 0) << signature;
}

TEST(ExitWait, ReturnsAtOnceWhenNothingWasStarted) {
    Ferrymark engine;
    // The flag is set by hand; since no work was started, the wait must return promptly and leave
    // it untouched.
    engine.running = true;
    const auto start = std::chrono::steady_clock::now();
    engine.waitForWorkToStop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(engine.running);
}

// Where the bootstrap is when the window closes: not yet begun, connecting to a host that does not
// answer, or waiting on a server that accepts and never answers.
enum class BlockedAt { NotBegun, Connecting, PublicIp, PublicIpOverTls, TimeZone, Locations, Manifest };

class ExitWaitWithBootstrap : public SessionTest, public ::testing::WithParamInterface<BlockedAt> {
protected:
    SilentServer silent;
    FullListener full;
};

TEST_P(ExitWaitWithBootstrap, CutsItsFetchAndLastsUntilItHasEnded) {
    // The optional keeps the NotBegun case free of any override; emplace builds one only for the
    // chosen stage, and it lives until the test ends.
    std::optional<ScopedEnv> silentSetting;
    switch (GetParam()) {
    case BlockedAt::NotBegun:
        break;
    case BlockedAt::Connecting:
        silentSetting.emplace("FERRYMARK_PUBLIC_IP_URL", full.url("/"));
        break;
    case BlockedAt::PublicIp:
        silentSetting.emplace("FERRYMARK_PUBLIC_IP_URL", silent.url("/"));
        break;
    case BlockedAt::PublicIpOverTls:
        silentSetting.emplace("FERRYMARK_PUBLIC_IP_URL", silent.url("/", "https"));
        break;
    case BlockedAt::TimeZone:
        silentSetting.emplace("FERRYMARK_TIMEZONE_URL_TEMPLATE", silent.url("/%s/timezone/"));
        break;
    case BlockedAt::Locations:
        silentSetting.emplace("FERRYMARK_LOCATIONS_URL", silent.url("/qz-locations.dat"));
        break;
    case BlockedAt::Manifest:
        // One location whose url points at the silent server, so the bootstrap gets past locations
        // and blocks on the manifest fetch.
        serveLocations(R"([{"location":"EU","url":")" + silent.url("/manifest.dat") + R"("}])");
        break;
    }
    makeEngine();
    engine->initialize(&window);
    // The silent server sees no connection in this case, so the test waits for the first report
    // and then gives the lookup 200 ms to begin.
    if (GetParam() == BlockedAt::Connecting) {
        // Nothing shows the attempt itself; the lookup follows this report at once.
        ASSERT_TRUE(log->waitForText("Initializing..."));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (GetParam() != BlockedAt::NotBegun) {
        // The wait must start only once the fetch is already hanging on the silent server.
        ASSERT_TRUE(silent.waitForConnection());
    }

    const auto start = std::chrono::steady_clock::now();
    engine->waitForWorkToStop();

    // The wait must end within one second even though the blocked server never answers.
    EXPECT_LT(millisecondsSince(start), 1000);
    std::vector<std::string> reports = {"Initializing...", "Initialization failed!"};
    // Only the manifest stage logs this report, placed between the first report and the failure.
    if (GetParam() == BlockedAt::Manifest)
        reports.insert(reports.begin() + 1, "Getting installer data...");
    EXPECT_EQ(log->texts(), reports);
    EXPECT_FALSE(engine->running);
    // An interrupted bootstrap must leave no files in the data folder.
    EXPECT_TRUE(std::filesystem::is_empty(dataHome.path()));
}

INSTANTIATE_TEST_SUITE_P(Moments, ExitWaitWithBootstrap,
                         ::testing::Values(BlockedAt::NotBegun, BlockedAt::Connecting, BlockedAt::PublicIp,
                                           BlockedAt::PublicIpOverTls, BlockedAt::TimeZone,
                                           BlockedAt::Locations, BlockedAt::Manifest),
                         [](const ::testing::TestParamInfo<BlockedAt>& info) -> std::string {
                             // Manifest falls through to the final return so that every path
                             // yields a name.
                             switch (info.param) {
                             case BlockedAt::NotBegun:
                                 return "NotBegun";
                             case BlockedAt::Connecting:
                                 return "Connecting";
                             case BlockedAt::PublicIp:
                                 return "PublicIp";
                             case BlockedAt::PublicIpOverTls:
                                 return "PublicIpOverTls";
                             case BlockedAt::TimeZone:
                                 return "TimeZone";
                             case BlockedAt::Locations:
                                 return "Locations";
                             case BlockedAt::Manifest:
                                 break;
                             }
                             return "Manifest";
                         });

// A download task ends a few milliseconds after its flag is cleared; the exit wait follows it at
// once, not at the next round of a poll.
class ExitWaitWithDownload : public transfer::ReleaseTest {};

TEST_F(ExitWaitWithDownload, ReturnsRightAfterTheTask) {
    // 256 KiB of content served slowly through trickle, so the download is still under way when
    // the wait begins.
    const std::string content = transfer::patterned(256 * 1024);
    server.setHandler("/game.bin", [content](Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response) {
        transfer::trickle(request, response, content, 1024, 20);
    });
    addFile("game.bin", content);
    // Atomic because the direct connection runs the lambda on the emitting thread while the test
    // thread reads it; the default value marks that no "Done." report was seen.
    std::atomic<std::chrono::steady_clock::time_point> lastReport{};
    QObject::connect(
        engine.get(), &Ferrymark::progressInfo, engine.get(),
        [&lastReport](const QVariant& info) {
            if (info.value<ProgressInfo>().progress == "Done.")
                lastReport = std::chrono::steady_clock::now();
        },
        Qt::DirectConnection);
    engine->startDownload();
    // Polls until the server has seen at least four requests, so the download is in progress.
    while (server.requests().size() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    engine->waitForWorkToStop();

    ASSERT_NE(lastReport.load(), std::chrono::steady_clock::time_point{});
    // The wait must return within 300 ms of the "Done." report, not at a later poll round.
    EXPECT_LT(millisecondsSince(lastReport), 300);
}

} // namespace
