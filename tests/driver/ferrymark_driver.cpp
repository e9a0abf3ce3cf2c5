// Drives the engine headless the way the window does: the bootstrap, the folder hand-over on a
// fresh download, DOWNLOAD or RESUME, and the wait for the end. Prints each report as it
// arrives ("report <state> <text>", with the state word as it was when the report was posted;
// "tick <bytes per second>" for the one-second ticks) and the final state word ("state <word>");
// exits 0 only when the release is ready to install.
//
//     ferrymark_driver <target folder> [--die-at-block <n>] [--stop-after-ms <n>]
//
// With --die-at-block the process kills itself (SIGKILL) right after the allocation has reported
// its n-th block, for the crash test: an allocation is over too soon to be killed from outside.
// With --stop-after-ms it asks for a stop, as STOP does, that long after the transfer of the
// first file has begun, and prints "stop" then. The engine's settings and the local
// application-data folder come from the environment.

#include "ferrymark.h"
#include "progress_info.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace {

bool isResting(const QString& state) {
    return state == StateWord::DownloadReady || state == StateWord::ResumeReady ||
           state == StateWord::InstallerReady || state == StateWord::Error;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    int dieAtBlock = 0;
    int stopAfterMs = -1;
    bool usable = argc >= 2 && argc % 2 == 0;
    for (int i = 2; usable && i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--die-at-block")
            dieAtBlock = std::atoi(argv[i + 1]);
        else if (option == "--stop-after-ms")
            stopAfterMs = std::atoi(argv[i + 1]);
        else
            usable = false;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s <target folder> [--die-at-block <n>] [--stop-after-ms <n>]\n",
                     argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    // Reports reach the GUI thread through a queue of the driver's own, drained every
    // millisecond, not through a queued connection: Qt's event queue locks with futexes that
    // the thread checks cannot see, so a quick run of reports from a pool thread looks like a race.
    struct Arrived {
        ProgressInfo info;
        QString state;
    };
    std::mutex arrivedMutex;
    std::deque<Arrived> arrived;

    Ferrymark engine;
    QObject window;
    window.setProperty("downloadFolder", QString());
    bool downloadStarted = false;
    bool stopTimed = false;
    bool ended = false;
    const auto end = [&] {
        ended = true;
        application.quit();
    };

    const auto handle = [&](const ProgressInfo& info, const QString& state) {
        if (info.ignoreMessage) {
            std::printf("tick %.0f\n", static_cast<double>(info.downloadSpeed));
            std::fflush(stdout);
            return;
        }
        std::printf("report %s %s\n", qUtf8Printable(state), qUtf8Printable(info.progress));
        std::fflush(stdout);
        if (stopAfterMs >= 0 && !stopTimed && state == StateWord::Downloading) {
            stopTimed = true;
            QTimer::singleShot(stopAfterMs, &application, [&] {
                std::printf("stop\n");
                std::fflush(stdout);
                engine.stopDownload();
            });
        }
        if (info.progress == "Initialization failed!") {
            end();
        } else if (info.progress == "Initialization done.") {
            if (state == StateWord::InstallerReady) {
                end();
                return;
            }
            if (state == StateWord::DownloadReady)
                engine.downloadFolderSelected("file://" + folder);
            downloadStarted = true;
            engine.startDownload();
        } else if (downloadStarted && isResting(state)) {
            end();
        }
    };
    QObject::connect(
        &engine, &Ferrymark::progressInfo, &application,
        [&, allocationReports = 0](const QVariant& value) mutable {
            Arrived report{value.value<ProgressInfo>(), engine.getProgressState()};
            // The first of the allocation's reports comes before its first block.
            if (dieAtBlock > 0 && report.info.progress == "Initializing temporary files..." &&
                ++allocationReports == dieAtBlock + 1)
                std::raise(SIGKILL);
            const std::lock_guard<std::mutex> lock(arrivedMutex);
            arrived.push_back(std::move(report));
        },
        Qt::DirectConnection);
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, &application, [&] {
        std::deque<Arrived> taken;
        {
            const std::lock_guard<std::mutex> lock(arrivedMutex);
            taken.swap(arrived);
        }
        for (auto report = taken.begin(); report != taken.end() && !ended; ++report)
            handle(report->info, report->state);
    });
    drain.start(1);

    QTimer::singleShot(0, &application, [&] { engine.initialize(&window); });
    application.exec();
    engine.waitForWorkToStop();

    const QString state = engine.getProgressState();
    std::printf("state %s\n", qUtf8Printable(state));
    std::fflush(stdout);
    return state == StateWord::InstallerReady ? 0 : 1;
}
