// Drives the engine headless the way the window does: the bootstrap, the folder hand-over on a
// fresh download, DOWNLOAD or RESUME, and the wait for the end. Prints each report as it
// arrives ("report <state> <text>") and the final state word ("state <word>"); exits 0 only
// when the release is ready to install.
//
//     ferrymark_driver <target folder>
//
// The engine's settings and the local application-data folder come from the environment.

#include "ferrymark.h"
#include "progress_info.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <cstdio>
#include <string>

namespace {

bool isResting(const QString& state) {
    return state == StateWord::DownloadReady || state == StateWord::ResumeReady ||
           state == StateWord::InstallerReady || state == StateWord::Error;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <target folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    Ferrymark engine;
    QObject window;
    window.setProperty("downloadFolder", QString());
    bool downloadStarted = false;

    QObject::connect(&engine, &Ferrymark::progressInfo, &application, [&](const QVariant& value) {
        const ProgressInfo info = value.value<ProgressInfo>();
        if (info.ignoreMessage)
            return;
        const QString state = engine.getProgressState();
        std::printf("report %s %s\n", qUtf8Printable(state), qUtf8Printable(info.progress));
        std::fflush(stdout);
        if (info.progress == "Initialization failed!") {
            application.quit();
        } else if (info.progress == "Initialization done.") {
            if (state == StateWord::InstallerReady) {
                application.quit();
                return;
            }
            if (state == StateWord::DownloadReady)
                engine.downloadFolderSelected("file://" + folder);
            downloadStarted = true;
            engine.startDownload();
        } else if (downloadStarted && isResting(state)) {
            application.quit();
        }
    });

    QTimer::singleShot(0, &application, [&] { engine.initialize(&window); });
    application.exec();
    // A completed download clears the work flag as its very last step; waiting for that first
    // spares the exit wait a one-second poll while the task returns.
    for (int i = 0; i < 2000 && engine.running; ++i)
        QThread::msleep(1);
    QThread::msleep(5);
    engine.waitForWorkToStop();

    const QString state = engine.getProgressState();
    std::printf("state %s\n", qUtf8Printable(state));
    std::fflush(stdout);
    return state == StateWord::InstallerReady ? 0 : 1;
}
