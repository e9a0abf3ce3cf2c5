// A test-only probe that the end-to-end driver loads into the real application with
// LD_PRELOAD. It reads what the window shows through the QML object tree (items found by
// objectName), keeps a history of watched properties from the first event on, takes
// screenshots, and answers the driver over a local socket, one JSON object per line:
//
//   {"items": ["actionButton", ...]}  -> the window's X id, each item's properties and screen
//                                       centre, and the history of the watched properties
//   {"screenshot": "/path.png"}       -> {"saved": true|false}
//
// FERRYMARK_PROBE_SOCKET names the socket; FERRYMARK_PROBE_WATCH lists "item.property" pairs,
// separated by commas, whose every change goes into the history.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace {

QObject* findByName(QObject* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    for (QObject* child : root->children())
        if (QObject* found = findByName(child, name))
            return found;
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (QObject* found = findByName(child, name))
                return found;
    return nullptr;
}

QQuickWindow* findWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* quickWindow = qobject_cast<QQuickWindow*>(window))
            return quickWindow;
    return nullptr;
}

} // namespace

class Probe;

// Records every change of one property of one item.
class Watch : public QObject {
    Q_OBJECT
public:
    Watch(Probe* probe, QObject* item, const QString& itemName, const QString& property);

public slots:
    void changed();

private:
    Probe* probe;
    QQmlProperty property;
    QString label;
};

class Probe : public QObject {
    Q_OBJECT
public:
    Probe(const QString& socketPath, QObject* parent) : QObject(parent) {
        clock.start();
        QLocalServer::removeServer(socketPath);
        if (!server.listen(socketPath))
            qWarning("probe: cannot listen on %s", qPrintable(socketPath));
        connect(&server, &QLocalServer::newConnection, this, &Probe::accept);
        // Posted now, while the application object is being made, so it runs before any
        // report that the engine queues for the window.
        QMetaObject::invokeMethod(this, &Probe::attach, Qt::QueuedConnection);
    }

    void record(const QString& label, const QVariant& value) {
        history.append(QJsonObject{{"ms", clock.elapsed()}, {"what", label}, {"value", value.toString()}});
    }

private:
    void attach() {
        window = findWindow();
        if (!window) {
            QTimer::singleShot(20, this, &Probe::attach);
            return;
        }
        const QStringList watched =
            QString::fromLocal8Bit(qgetenv("FERRYMARK_PROBE_WATCH")).split(',', Qt::SkipEmptyParts);
        for (const QString& entry : watched) {
            const QString itemName = entry.section('.', 0, 0);
            const QString property = entry.section('.', 1);
            if (QObject* watchedItem = item(itemName))
                new Watch(this, watchedItem, itemName, property);
            else
                record(entry, QStringLiteral("<no such item>"));
        }
    }

    void accept() {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
                    socket->write(QJsonDocument(answer(request)).toJson(QJsonDocument::Compact) + "\n");
                }
            });
        }
    }

    QJsonObject answer(const QJsonObject& request) {
        if (!window)
            return QJsonObject{{"error", "no window yet"}};
        if (request.contains("screenshot"))
            return QJsonObject{{"saved", window->grabWindow().save(request.value("screenshot").toString())}};
        QJsonObject items;
        for (const QJsonValue& name : request.value("items").toArray())
            items.insert(name.toString(), describe(name.toString()));
        return QJsonObject{
            {"window", QJsonObject{{"id", QString::number(window->winId())}, {"active", window->isActive()}}},
            {"items", items},
            {"history", history}};
    }

    QObject* item(const QString& name) {
        QPointer<QObject>& found = items[name];
        if (!found)
            found = findByName(window, name);
        return found;
    }

    QJsonObject describe(const QString& name) {
        QObject* object = item(name);
        if (!object)
            return QJsonObject{{"found", false}};
        QJsonObject description{{"found", true}};
        for (const char* property : {"text", "buttonText", "disable", "readOnly", "enabled", "visible"}) {
            const QVariant value = object->property(property);
            if (value.isValid())
                description.insert(property, QJsonValue::fromVariant(value));
        }
        if (auto* quickItem = qobject_cast<QQuickItem*>(object)) {
            const QPointF centre =
                quickItem->mapToGlobal(QPointF(quickItem->width() / 2, quickItem->height() / 2));
            description.insert("centreX", centre.x());
            description.insert("centreY", centre.y());
        }
        return description;
    }

    QLocalServer server;
    QPointer<QQuickWindow> window;
    QHash<QString, QPointer<QObject>> items;
    QJsonArray history;
    QElapsedTimer clock;
};

Watch::Watch(Probe* probe, QObject* item, const QString& itemName, const QString& property)
    : QObject(probe), probe(probe), property(item, property), label(itemName + "." + property) {
    this->property.connectNotifySignal(this, SLOT(changed()));
    changed();
}

void Watch::changed() {
    probe->record(label, property.read());
}

static void startProbe() {
    const QByteArray socketPath = qgetenv("FERRYMARK_PROBE_SOCKET");
    if (!socketPath.isEmpty())
        new Probe(QString::fromLocal8Bit(socketPath), QCoreApplication::instance());
}
Q_COREAPP_STARTUP_FUNCTION(startProbe)

#include "probe.moc"
