#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// Has the engine object's QML interface and records what the window calls, in order.
class EngineStandIn : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString progressState MEMBER progressState)
    Q_PROPERTY(QStringList calls MEMBER calls)

public:
    Q_INVOKABLE void startDownload() { calls << "startDownload"; }
    Q_INVOKABLE void stopDownload() { calls << "stopDownload"; }
    Q_INVOKABLE void startInstaller() { calls << "startInstaller"; }

    // Lets a test put its own observations (a timer starting, say) between the calls.
    Q_INVOKABLE void note(const QString& what) { calls << what; }

    // A real ProgressInfo, byte counts in KiB as the window receives them; missing fields
    // keep their defaults.
    Q_INVOKABLE QVariant report(const QVariantMap& fields) const;

    QString progressState;
    QStringList calls;

signals:
    void progressInfo(QVariant info);
    void downloadFolderChanged(const QVariant& newFolder);

public slots:
    void downloadFolderSelected(QString selectedFolder) {
        calls << "downloadFolderSelected:" + selectedFolder;
    }
};
