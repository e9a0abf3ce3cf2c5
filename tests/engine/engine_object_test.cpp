#include "ferrymark.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <chrono>

namespace {

TEST(EngineObject, StartsIdle) {
    Ferrymark engine;
    EXPECT_EQ(engine.getProgressState(), "");
    EXPECT_FALSE(engine.running);
    EXPECT_EQ(engine.mainWindow, nullptr);
    EXPECT_EQ(engine.qt_metacast("Ferrymark"), &engine);
}

TEST(EngineObject, StateWordWritesFromQmlReplaceTheWordSilently) {
    Ferrymark engine;
    const QMetaProperty property =
        engine.metaObject()->property(engine.metaObject()->indexOfProperty("progressState"));
    ASSERT_TRUE(property.isValid());
    EXPECT_FALSE(property.hasNotifySignal());
    EXPECT_TRUE(property.isWritable());

    QSignalSpy reports(&engine, &Ferrymark::progressInfo);
    EXPECT_TRUE(engine.setProperty("progressState", "RESUMEREADY"));
    EXPECT_EQ(engine.property("progressState").toString(), "RESUMEREADY");
    EXPECT_TRUE(engine.setProperty("progressState", "RESUMEREADY"));
    EXPECT_EQ(engine.getProgressState(), "RESUMEREADY");
    EXPECT_TRUE(engine.setProperty("progressState", "ERROR"));
    EXPECT_EQ(engine.getProgressState(), "ERROR");
    EXPECT_EQ(reports.count(), 0);
}

TEST(EngineObject, InterfaceHasTheWindowsMembers) {
    const QMetaObject& meta = Ferrymark::staticMetaObject;
    for (const char* signature :
         {"progressInfo(QVariant)", "downloadFolderChanged(QVariant)", "initialize(QObject*)",
          "downloadFolderSelected(QString)", "startDownload()", "stopDownload()", "startInstaller()"})
        EXPECT_GE(meta.indexOfMethod(signature), 0) << signature;
}

TEST(ExitWait, ReturnsAtOnceWhenNothingWasStarted) {
    Ferrymark engine;
    engine.running = true;
    const auto start = std::chrono::steady_clock::now();
    engine.waitForWorkToStop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(engine.running);
}

// The public-IP lookup answers late, so the bootstrap is still at work when the wait begins.
class ExitWaitWithBootstrap : public SessionTest {
protected:
    ExitWaitWithBootstrap() {
        TestHttpServer::Route late;
        late.body = "127.0.0.1";
        late.delayMs = 1500;
        server.setRoute("/ip", late);
    }

    void expectBootstrapEnded() {
        EXPECT_EQ(log->texts(), (std::vector<std::string>{"Initializing...", "Getting installer data...",
                                                          "Initialization done."}));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    }

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

TEST_F(ExitWaitWithBootstrap, WaitsForABootstrapThatHasNotBegunYet) {
    makeEngine();
    engine->initialize(&window);
    engine->waitForWorkToStop();
    expectBootstrapEnded();
}

TEST_F(ExitWaitWithBootstrap, WaitsForARunningBootstrap) {
    makeEngine();
    engine->initialize(&window);
    ASSERT_TRUE(log->waitForText("Initializing..."));
    engine->waitForWorkToStop();
    expectBootstrapEnded();
}

} // namespace
