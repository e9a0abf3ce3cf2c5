/*
 * Describes one progress report as a Qt gadget, so the window can read each field by name through
 * the meta-object system, and Q_DECLARE_METATYPE lets the report travel inside a QVariant.
 */
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// One progress report as the window receives it; byte counts in KiB.
class ProgressInfo {
    Q_GADGET
    Q_PROPERTY(QString progress MEMBER progress)
    Q_PROPERTY(float downloadSpeed MEMBER downloadSpeed)
    Q_PROPERTY(float downloadedBytes MEMBER downloadedBytes)
    Q_PROPERTY(float totalBytes MEMBER totalBytes)
    Q_PROPERTY(QString elapsedTime MEMBER elapsedTime)
    Q_PROPERTY(ProgressState progressState MEMBER progressState)
    Q_PROPERTY(bool shouldQuit MEMBER shouldQuit)
    Q_PROPERTY(bool ignoreMessage MEMBER ignoreMessage)

public:
    // Fixed qint32 values; Q_ENUM registers the names, so the meta-object system knows each state
    // by name.
    enum class ProgressState : qint32 {
        Initializing = 0,
        ResumeReady = 1,
        DownloadReady = 2,
        Downloading = 3,
        InstallerReady = 4,
        RunningInstaller = 5,
        Stopping = 6,
        WorkDone = 7,
        Error = 8,
    };
    Q_ENUM(ProgressState)

    QString progress;
    float downloadSpeed = 0;
    float downloadedBytes = 0;
    float totalBytes = 0;
    QString elapsedTime;
    ProgressState progressState = ProgressState::Initializing;
    bool shouldQuit = false;
    // Set on the progress timer's count-only ticks, whose progress text is empty.
    bool ignoreMessage = false;
};

Q_DECLARE_METATYPE(ProgressInfo)
