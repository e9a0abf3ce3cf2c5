#include "engine_stand_in.h"
#include "path_rules.h"
#include "progress_info.h"
#include "silent_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>

namespace {

// Input goes through the X server as a user's would, not as synthesised Qt events.
void xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute("xdotool", arguments), 0) << arguments.join(' ').toStdString();
}

bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 5000);
}

// One size from the window's WM_NORMAL_HINTS as xprop prints it, in device pixels, such as
// "620 by 500"; empty when the hints carry none.
std::string sizeHint(WId window, const QString& which) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window), "WM_NORMAL_HINTS"});
    EXPECT_TRUE(xprop.waitForFinished());
    const QString hints = QString::fromLocal8Bit(xprop.readAllStandardOutput());
    const QRegularExpressionMatch match =
        QRegularExpression("program specified " + which + " size: (\\d+ by \\d+)").match(hints);
    return match.captured(1).toStdString();
}

// The first item under root, root included, for which found holds.
QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& found) {
    if (found(root))
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* item = findItem(child, found))
            return item;
    return nullptr;
}

bool isA(QQuickItem* item, const char* qmlType) {
    return QString(item->metaObject()->className()).startsWith(QString(qmlType) + "_QMLTYPE_");
}

// Names that a URL's text keeps percent-encoded, in part or whole.
const QStringList awkwardNames = {"C# 100% Games", "What? Games", QString::fromUtf8("Spiele f\xc3\xbcr Ann"),
                                  "C%23"};

// The real window document from the application's bundle, wired to the stand-in the way
// main wires it to the engine.
class Window : public ::testing::Test {
protected:
    void SetUp() override {
        qml.rootContext()->setContextProperty("Ferrymark", &engine);
        qml.load(QUrl(QStringLiteral("qrc:/main.qml")));
        ASSERT_FALSE(qml.rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        ASSERT_NE(window, nullptr);
        QObject::connect(&engine, SIGNAL(progressInfo(QVariant)), window, SLOT(progress(QVariant)));
        QObject::connect(&engine, SIGNAL(downloadFolderChanged(QVariant)), window,
                         SLOT(updateDownloadFolder(QVariant)));
        QObject::connect(window, SIGNAL(downloadFolderSelected(QString)), &engine,
                         SLOT(downloadFolderSelected(QString)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    QQuickItem* item(const char* name) const {
        QQuickItem* found = window->findChild<QQuickItem*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QString text(const char* name) const { return item(name)->property("text").toString(); }

    // A point of the window (its own coordinates) on the screen.
    QPoint onScreen(QPointF point) const { return window->mapToGlobal(point.toPoint()); }

    QPoint centreOf(const char* name) const {
        QQuickItem* target = item(name);
        return onScreen(target->mapToScene(QPointF(target->width() / 2, target->height() / 2)));
    }

    void clickAt(QPoint point) {
        xdotool({"mousemove", QString::number(point.x()), QString::number(point.y()), "click", "1"});
    }

    void deliver(const QString& state, const QVariantMap& fields) {
        engine.progressState = state;
        emit engine.progressInfo(engine.report(fields));
    }

    // The folder box's text replaced by typing, as a user does.
    void typeIntoFolderBox(const QString& folder) {
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        clickAt(centreOf("folderInput"));
        ASSERT_TRUE(waitFor([&] { return item("textInput")->hasActiveFocus(); }));
        xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        xdotool({"type", "--delay", "20", folder});
        ASSERT_TRUE(waitFor([&] { return text("textInput") == folder; })) << text("textInput").toStdString();
    }

    // Opens the folder dialog through its button and waits until it shows the rows of its
    // folder: it loads them after it has appeared.
    // A fresh download whose folder box names games, a folder with one folder of each awkward name.
    void offerFolderOfAwkwardNames(const QTemporaryDir& games) {
        ASSERT_TRUE(games.isValid());
        for (const QString& name : awkwardNames)
            ASSERT_TRUE(QDir(games.path()).mkdir(name));
        deliver("DOWNLOADREADY", {{"progress", "Initialization done."}});
        window->setProperty("downloadFolder", games.path());
    }

    QQuickWindow* openFolderDialog(int rows) {
        clickAt(centreOf("folderButton"));
        QQuickWindow* dialog = nullptr;
        EXPECT_TRUE(waitFor([&] {
            for (QWindow* shown : QGuiApplication::topLevelWindows())
                if (shown != window && shown->isExposed())
                    dialog = qobject_cast<QQuickWindow*>(shown);
            return dialog != nullptr;
        }));
        if (!dialog)
            return nullptr;
        QQuickItem* view = findItem(dialog->contentItem(), [](QQuickItem* i) { return isA(i, "TableView"); });
        EXPECT_NE(view, nullptr);
        EXPECT_TRUE(waitFor([&] {
            return view && view->property("model").value<QObject*>() &&
                   view->property("rowCount").toInt() == rows;
        }));
        dialog->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        return dialog;
    }

    QQuickItem* buttonOf(QQuickWindow* dialog, const QString& label) {
        QQuickItem* button = findItem(dialog->contentItem(), [&](QQuickItem* i) {
            return isA(i, "Button") && i->property("text").toString() == label;
        });
        EXPECT_NE(button, nullptr) << label.toStdString();
        return button;
    }

    void clickOn(QQuickWindow* inWindow, QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        clickAt(inWindow->mapToGlobal(centre.toPoint()));
    }

    // The window handed over "file://" followed by the folder, and the engine's rule makes
    // exactly that folder of it, with one separator at its end.
    void expectHandedOver(const QString& folder) const {
        const QString signal = "downloadFolderSelected:";
        const QStringList handOvers = engine.calls.filter(signal);
        ASSERT_EQ(handOvers.size(), 1) << folder.toStdString();
        const std::string handOver = handOvers.first().mid(signal.size()).toStdString();
        EXPECT_EQ(handOver, "file://" + folder.toStdString());
        const QString target = folder.endsWith('/') ? folder : folder + "/";
        EXPECT_EQ(pathrules::normalizeSelectedFolder(handOver, platform::PathStyle::Posix),
                  target.toStdString());
    }

    QImage screenshot(const QString& name) {
        QImage image = window->grabWindow();
        EXPECT_EQ(image.size(), QSize(620, 500));
        const QString folder = QStringLiteral(FERRYMARK_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        EXPECT_TRUE(image.save(folder + "/" + name + ".png")) << name.toStdString();
        return image;
    }

    EngineStandIn engine;
    QQmlApplicationEngine qml;
    QQuickWindow* window = nullptr;
};

TEST_F(Window, DragOnTheArtworkMovesTheWindow) {
    const QPoint start = window->position();
    xdotool({"mousemove", QString::number(onScreen({300, 200}).x()),
             QString::number(onScreen({300, 200}).y()), "mousedown", "1"});
    for (int step = 1; step <= 4; ++step) {
        xdotool({"mousemove_relative", "15", "10"});
        const QPoint expected = start + QPoint(15 * step, 10 * step);
        EXPECT_TRUE(waitFor([&] { return window->position() == expected; }))
            << "step " << step << ": at " << window->x() << "," << window->y();
    }
    xdotool({"mouseup", "1"});
    EXPECT_EQ(window->position(), start + QPoint(60, 40));
}

// A window manager lets the user resize any window whose hints leave it room; the test runs
// once more with QT_SCALE_FACTOR=2.
TEST_F(Window, SizeHintsHoldTheWindowAtItsSize) {
    const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    ASSERT_EQ(window->devicePixelRatio(), scale);
    const std::string fixed = QString("%1 by %2").arg(620 * scale).arg(500 * scale).toStdString();
    EXPECT_EQ(sizeHint(window->winId(), "minimum"), fixed);
    EXPECT_EQ(sizeHint(window->winId(), "maximum"), fixed);
}

TEST_F(Window, MinimiseButtonMinimisesTheWindow) {
    clickAt(centreOf("minButton"));
    EXPECT_TRUE(waitFor([&] { return window->windowStates() & Qt::WindowMinimized; }));
}

TEST_F(Window, CloseButtonQuits) {
    QSignalSpy quit(&qml, &QQmlEngine::quit);
    clickAt(centreOf("closeButton"));
    EXPECT_TRUE(waitFor([&] { return quit.count() == 1; }));
}

// The application itself, its public-IP lookup on a server that accepts and never answers, and
// its other services unreachable: closed while that lookup hangs, it is gone at once.
TEST_F(Window, TheApplicationClosedDuringAHangingLookupQuitsAtOnce) {
    // The application's window is this document too; this one makes way for it.
    QQuickItem* closeButton = item("closeButton");
    const QPoint closeAt =
        (closeButton->mapToScene(QPointF(closeButton->width() / 2, closeButton->height() / 2)) *
         window->devicePixelRatio())
            .toPoint();
    window->hide();

    SilentServer lookup;
    QTemporaryDir dataHome;
    ASSERT_TRUE(dataHome.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dataHome.path());
    environment.insert("FERRYMARK_PUBLIC_IP_URL", QString::fromStdString(lookup.url("/")));
    environment.insert("FERRYMARK_TIMEZONE_URL_TEMPLATE", "http://127.0.0.1:9/%s");
    environment.insert("FERRYMARK_LOCATIONS_URL", "http://127.0.0.1:9/qz-locations.dat");
    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::ForwardedChannels);
    application.start(FERRYMARK_APP_PATH, QStringList());
    ASSERT_TRUE(application.waitForStarted());

    QProcess search;
    search.start("xdotool",
                 {"search", "--sync", "--onlyvisible", "--pid", QString::number(application.processId())});
    ASSERT_TRUE(search.waitForFinished(10000));
    const QString shown = QString::fromLocal8Bit(search.readAllStandardOutput()).split('\n').first();
    ASSERT_FALSE(shown.isEmpty());
    ASSERT_TRUE(lookup.waitForConnection(std::chrono::seconds(10)));

    xdotool({"mousemove", "--window", shown, QString::number(closeAt.x()), QString::number(closeAt.y()),
             "click", "1"});
    QElapsedTimer sinceClose;
    sinceClose.start();
    ASSERT_TRUE(application.waitForFinished(10000));
    // Far below the lookup's own time-out of a minute; how fast Qt tears down is the machine's load.
    EXPECT_LT(sinceClose.elapsed(), 5000);
    EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(application.exitCode(), 0);
    EXPECT_TRUE(QDir(dataHome.path()).isEmpty());
}

TEST_F(Window, QuitReportStillUpdatesTheWindow) {
    deliver("INSTALLERREADY", {{"progress", "Done."}, {"downloadedBytes", 2048}, {"totalBytes", 2048}});
    QSignalSpy quit(&qml, &QQmlEngine::quit);
    deliver("INSTALLERREADY", {{"progress", "Installer launched."}, {"shouldQuit", true}});
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(text("textProgress"), "Installer launched.");
    EXPECT_EQ(text("downloadProgress"), "0.00MB / 0.00MB");
}

TEST_F(Window, TypedFolderIsHandedOverOnDownload) {
    deliver("DOWNLOADREADY", {{"progress", "Initialization done."}, {"totalBytes", 2048}});
    emit engine.downloadFolderChanged(QStringLiteral("/home/ann/.local/share/Quarrymoor"));
    EXPECT_EQ(window->property("downloadFolder").toString(), "/home/ann/.local/share/Quarrymoor");

    typeIntoFolderBox("/srv/games");
    xdotool({"key", "Tab"});
    EXPECT_TRUE(waitFor([&] { return !item("textInput")->hasActiveFocus(); }));

    clickAt(centreOf("actionButton"));
    EXPECT_TRUE(waitFor([&] { return engine.calls.size() == 2; }));
    EXPECT_EQ(engine.calls, QStringList({"downloadFolderSelected:file:///srv/games", "startDownload"}));

    // The engine writes the normalised folder back through the window's property.
    EXPECT_TRUE(window->setProperty("downloadFolder", "/srv/games/"));
    EXPECT_EQ(text("textInput"), "/srv/games/");
}

TEST_F(Window, TypedFolderGoesOverAsTyped) {
    deliver("DOWNLOADREADY", {{"progress", "Initialization done."}, {"totalBytes", 2048}});
    for (const QString& name : awkwardNames) {
        const QString folder = "/srv/" + name;
        engine.calls.clear();
        typeIntoFolderBox(folder);
        clickAt(centreOf("actionButton"));
        ASSERT_TRUE(waitFor([&] { return engine.calls.contains("startDownload"); })) << folder.toStdString();
        expectHandedOver(folder);
    }
}

// Typed into the dialog's own path field and accepted with Enter: the dialog's selection,
// while its folder is still the one it opened on.
TEST_F(Window, FolderTypedIntoTheDialogIsTheOneHandedOver) {
    QTemporaryDir games;
    ASSERT_NO_FATAL_FAILURE(offerFolderOfAwkwardNames(games));

    for (const QString& name : awkwardNames) {
        const QString folder = games.filePath(name);
        engine.calls.clear();
        QQuickWindow* dialog = openFolderDialog(awkwardNames.size());
        ASSERT_NE(dialog, nullptr);
        QQuickItem* pathField =
            findItem(dialog->contentItem(), [](QQuickItem* i) { return isA(i, "TextField"); });
        ASSERT_NE(pathField, nullptr);
        clickOn(dialog, pathField);
        xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        xdotool({"type", "--delay", "20", folder});
        ASSERT_TRUE(waitFor([&] { return pathField->property("text").toString() == folder; }))
            << pathField->property("text").toString().toStdString();
        xdotool({"key", "Return"});
        ASSERT_TRUE(waitFor([&] { return !engine.calls.isEmpty(); })) << folder.toStdString();
        expectHandedOver(folder);
        EXPECT_TRUE(waitFor([&] { return !dialog->isExposed(); }));
    }
}

TEST_F(Window, FolderPickedInTheDialogIsTheOneHandedOver) {
    QTemporaryDir games;
    ASSERT_NO_FATAL_FAILURE(offerFolderOfAwkwardNames(games));

    for (const QString& name : awkwardNames) {
        engine.calls.clear();
        QQuickWindow* dialog = openFolderDialog(awkwardNames.size());
        ASSERT_NE(dialog, nullptr);
        // The view counts its rows before it has laid out their delegates.
        QQuickItem* row = nullptr;
        ASSERT_TRUE(waitFor([&] {
            row = findItem(dialog->contentItem(), [&](QQuickItem* i) {
                return i->property("text").toString() == name && i->isVisible() && i->height() > 0;
            });
            return row != nullptr;
        })) << name.toStdString();
        clickOn(dialog, row);
        clickOn(dialog, buttonOf(dialog, "Choose"));
        ASSERT_TRUE(waitFor([&] { return !engine.calls.isEmpty(); })) << name.toStdString();
        expectHandedOver(games.filePath(name));
        EXPECT_TRUE(waitFor([&] { return !dialog->isExposed(); }));
    }
}

// Chosen without picking anything, the folder is the one the dialog opened on: the box's, as
// the engine writes it back.
TEST_F(Window, DialogChosenAsItOpenedHandsOverTheBoxFolder) {
    QTemporaryDir games;
    ASSERT_TRUE(games.isValid());
    deliver("DOWNLOADREADY", {{"progress", "Initialization done."}});

    for (const QString& name : awkwardNames) {
        const QString folder = games.filePath(name) + "/";
        ASSERT_TRUE(QDir().mkdir(folder));
        window->setProperty("downloadFolder", folder);
        engine.calls.clear();
        QQuickWindow* dialog = openFolderDialog(0);
        ASSERT_NE(dialog, nullptr);
        clickOn(dialog, buttonOf(dialog, "Choose"));
        ASSERT_TRUE(waitFor([&] { return !engine.calls.isEmpty(); })) << folder.toStdString();
        expectHandedOver(folder);
        EXPECT_TRUE(waitFor([&] { return !dialog->isExposed(); }));
    }
}

TEST_F(Window, ScreenshotsOfTheStates) {
    const QColor accent("#4a8e40");
    const QPoint barEnd(440, 417);

    deliver("INITIALIZING", {{"progress", "Initializing..."}});
    deliver("DOWNLOADREADY", {{"progress", "Initialization done."}, {"totalBytes", 3145728}});
    emit engine.downloadFolderChanged(QStringLiteral("/home/ann/.local/share/Quarrymoor"));
    EXPECT_EQ(text("downloadProgress"), "0.00MB / 3.00GB");
    screenshot("downloadready");

    clickAt(centreOf("actionButton"));
    ASSERT_TRUE(waitFor([&] { return engine.calls.contains("startDownload"); }));
    // Off the button, so that the pictures show its resting looks rather than the hover.
    const QPoint artwork = onScreen({300, 200});
    xdotool({"mousemove", QString::number(artwork.x()), QString::number(artwork.y())});
    deliver("INITIALIZINGFILES", {{"progress", "Initializing temporary files..."}, {"totalBytes", 3145728}});
    deliver("DOWNLOADING",
            {{"progress", "Downloading data1.bin..."}, {"downloadedBytes", 786432}, {"totalBytes", 3145728}});
    deliver("DOWNLOADING", {{"ignoreMessage", true},
                            {"downloadSpeed", 3670016},
                            {"downloadedBytes", 1048576},
                            {"totalBytes", 3145728}});
    // The window's own timer, started by the click, shows the remaining time within a second.
    EXPECT_TRUE(waitFor([&] { return text("elapsedTime") == "00:09:45"; }))
        << text("elapsedTime").toStdString();
    EXPECT_EQ(text("textProgress"), "Downloading data1.bin...");
    EXPECT_EQ(text("downloadSpeed"), "3.50Mb/s");
    EXPECT_EQ(text("downloadProgress"), "1024.00MB / 3.00GB");
    EXPECT_EQ(item("actionButton")->property("buttonText").toString(), "<b>STOP</b>");
    screenshot("downloading");

    deliver("INSTALLERREADY", {{"progress", "Done."}, {"downloadedBytes", 3145728}, {"totalBytes", 3145728}});
    EXPECT_EQ(screenshot("installerready").pixelColor(barEnd), accent);

    deliver("ERROR", {{"progress", "Error launching installer! Please restart downloader ant try again!"}});
    EXPECT_EQ(text("downloadSpeed"), "");
    EXPECT_EQ(text("elapsedTime"), "");
    EXPECT_EQ(item("actionButton")->property("buttonText").toString(), "<b>STOPPED</b>");
    // The empty range leaves the full bar standing.
    EXPECT_EQ(screenshot("error").pixelColor(barEnd), accent);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    qRegisterMetaType<ProgressInfo>("ProgressInfo");
    // xdotool types a letter missing from the layout through a key that it binds for a moment,
    // and Qt reads the key only once it is unbound again: the German layout has the tests'
    // umlaut on a key of its own. The X server is the test's own.
    QProcess::execute("setxkbmap", {"de"});
    return RUN_ALL_TESTS();
}
