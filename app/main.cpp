#include "ferrymark.h"
#include "progress_info.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include <exception>

namespace {

// Everything between the application object and its destruction. The engine object lives
// on this stack and outlives the QML engine, which is destroyed first.
int runWindow(QGuiApplication& application) {
    Ferrymark ferrymark;
    QQmlApplicationEngine qmlEngine;
    qmlEngine.rootContext()->setContextProperty("Ferrymark", &ferrymark);
    qmlEngine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    const QList<QObject*> roots = qmlEngine.rootObjects();
    QQuickWindow* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window) {
        qCritical("qrc:/main.qml does not make a window");
        return 1;
    }

    qRegisterMetaType<ProgressInfo>("ProgressInfo");
    QObject::connect(&ferrymark, SIGNAL(progressInfo(QVariant)), window, SLOT(progress(QVariant)));
    QObject::connect(&ferrymark, SIGNAL(downloadFolderChanged(QVariant)), window,
                     SLOT(updateDownloadFolder(QVariant)));
    QObject::connect(window, SIGNAL(downloadFolderSelected(QString)), &ferrymark,
                     SLOT(downloadFolderSelected(QString)));
    ferrymark.initialize(window);

    const int result = application.exec();
    ferrymark.waitForWorkToStop();
    return result;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    QGuiApplication application(argc, argv);
    try {
        return runWindow(application);
    } catch (const std::exception& e) {
        // Only the engine's set-up can throw here: the window is never loaded then.
        qCritical("Ferrymark cannot start: %s", e.what());
        return 1;
    }
}
