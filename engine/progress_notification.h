#pragma once

#include "progress_info.h"

#include <Poco/Notification.h>

#include <QString>

// One progress report as the engine's work posts it; byte counts in bytes.
class ProgressNotification : public Poco::Notification {
public:
    ProgressNotification() = default;

    QString progress;
    float downloadSpeed = 0;
    float downloadedBytes = 0;
    float totalBytes = 0;
    QString elapsedTime;
    ProgressInfo::ProgressState progressState = ProgressInfo::ProgressState::Initializing;
    bool shouldQuit = false;
    bool ignoreMessage = false;

protected:
    ~ProgressNotification() override = default;
};
