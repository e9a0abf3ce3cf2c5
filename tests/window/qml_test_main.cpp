#include "engine_stand_in.h"
#include "progress_info.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

// Every test document gets the stand-in as "Ferrymark", as main gives the real engine.
class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        qRegisterMetaType<ProgressInfo>("ProgressInfo");
        engine->rootContext()->setContextProperty("Ferrymark", &standIn);
    }

private:
    EngineStandIn standIn;
};

QUICK_TEST_MAIN_WITH_SETUP(window, Setup)

#include "qml_test_main.moc"
