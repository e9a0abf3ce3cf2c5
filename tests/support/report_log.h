#pragma once

#include "progress_info.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Ferrymark;

// What the window would see of the engine: every report with the state word read when it
// arrives, and every folder proposal, in order. Connected directly, so reports are recorded
// in the thread that posts them.
class ReportLog : public QObject {
    Q_OBJECT

public:
    struct Entry {
        enum Kind { Report, Folder } kind;
        ProgressInfo info; // Report
        QString stateWord; // Report: the engine's progressState at delivery
        QString folder;    // Folder
    };

    explicit ReportLog(Ferrymark& engine);

    std::vector<Entry> entries() const;
    std::vector<ProgressInfo> reports() const;
    // The texts of the reports that do not ask to keep the previous text (no ticks).
    std::vector<std::string> texts() const;
    // Reports and proposals as one readable list: "report:<text>" and "folder:<path>".
    std::vector<std::string> road() const;
    // "STATE:text" for every report that is not a tick, the state read as the window reads it.
    std::vector<std::string> stateRoad() const;
    std::vector<std::string> folders() const;

    // Waits until the predicate over the entries holds; false on time-out.
    bool waitFor(const std::function<bool(const std::vector<Entry>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits for a report with this text.
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void clear();

private slots:
    void onProgressInfo(QVariant info);
    void onDownloadFolderChanged(const QVariant& folder);

private:
    Ferrymark& engine;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Entry> log;
};
