#pragma once

#include "chunk_download.h"
#include "client_connection.h"
#include "download_info.h"
#include "fetch_connection.h"
#include "platform.h"
#include "progress_notification.h"
#include "resume_file.h"
#include "settings.h"

#include <Poco/ActiveMethod.h>
#include <Poco/AutoPtr.h>
#include <Poco/Mutex.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Timer.h>
#include <Poco/Void.h>

#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class GameInfo;
class ResumeSaver;

// The state words that the window switches on.
namespace StateWord {
inline constexpr const char* Initializing = "INITIALIZING";
inline constexpr const char* DownloadReady = "DOWNLOADREADY";
inline constexpr const char* ResumeReady = "RESUMEREADY";
inline constexpr const char* InitializingFiles = "INITIALIZINGFILES";
inline constexpr const char* Downloading = "DOWNLOADING";
inline constexpr const char* InstallerReady = "INSTALLERREADY";
inline constexpr const char* Error = "ERROR";
} // namespace StateWord

// The download engine. Its long work runs as active methods on Poco's default thread pool;
// every step reaches the window as a ProgressInfo through progressInfo.
class Ferrymark : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString progressState READ getProgressState WRITE setProgressState)

public:
    // Prepares the worker pool, the notification centre, the HTTP and HTTPS factories and the
    // TLS library; the TLS client context follows with the first TLS connection. Throws when the
    // library set-up fails.
    Ferrymark();
    ~Ferrymark() override;

    QString getProgressState() const;
    void setProgressState(const QString& word);

    // Returns once neither the bootstrap nor a download task runs; a running download is
    // asked to stop first, and the bootstrap's fetches are cut.
    void waitForWorkToStop();

    // Reports (reports.cpp).
    void onProgressNotification(const Poco::AutoPtr<ProgressNotification>& notification);
    void onProgressTimer(Poco::Timer& timer);
    Poco::AutoPtr<ProgressNotification> makeReport(const std::string& text, std::uint64_t downloaded,
                                                   std::uint64_t total) const;
    void postReport(const std::string& text, std::uint64_t downloaded = 0, std::uint64_t total = 0);
    // A report carrying the release's downloaded and total byte counts of this moment.
    void postReportWithCounts(const std::string& text);

    // Resume file (resume_file.cpp).
    std::string defaultDownloadFolder() const;
    // Writes downloadInfo to its resume file, and to the disk before it returns; the bytes it
    // counts are forced first.
    void saveDownloadInfo();

    // Remote documents (remote_documents.cpp).
    std::string fetchUrl(const std::string& url, bool encrypted) const;
    std::string decryptData(const char* data, std::int64_t length) const;

    // Bootstrap (bootstrap.cpp).
    Poco::Void initializeSessionImpl(const Poco::Void&);
    std::string detectLocation() const;

    // Preparation (preparation.cpp) and resume check (resume_check.cpp).
    void prepareDownload(const GameInfo& game);
    void verifyFiles();

    // Transfer (transfer/file_transfer.cpp).
    bool downloadFile(FileInfo* file);
    ChunkDownloadResult downloadChunkImpl(const ChunkDownloadArgs& args);

    // Download task (download_task.cpp).
    Poco::Void downloadFilesImpl(const Poco::Void&);

    QString progressState;
    mutable Poco::Mutex stateMutex;
    Poco::NotificationCenter notificationCenter;
    Poco::ActiveMethod<ChunkDownloadResult, ChunkDownloadArgs, Ferrymark> downloadChunk;
    Poco::ActiveMethod<Poco::Void, Poco::Void, Ferrymark> downloadFiles;
    Poco::ActiveMethod<Poco::Void, Poco::Void, Ferrymark> initializeSession;
    std::atomic<bool> running{false};
    QObject* mainWindow = nullptr;
    DownloadInfo downloadInfo;
    // What the target files and the resume file are written through.
    platform::Disk* disk = &platform::systemDisk();
    // The saver of the download task's transfer, which serves every file; none outside it.
    // Touched only by the task's thread.
    ResumeSaver* transferSaver = nullptr;
    Poco::Timer progressTimer;
    std::uint64_t lastDownloadedBytes = 0;
    const Settings settings;
    // How long each of the bootstrap's fetches may take in all; a test may shorten it.
    std::chrono::milliseconds fetchTimeLimit = fetchDeadline;

signals:
    void progressInfo(QVariant ntfy);
    void downloadFolderChanged(const QVariant& newFolder);

public slots:
    void initialize(QObject* mainWindow);
    void downloadFolderSelected(QString selectedFolder);

public:
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void stopDownload();
    Q_INVOKABLE void startInstaller();

private:
    // The resume file of downloadInfo, and the chunk plans reset since it was last written.
    ResumeFile resumeFile{downloadInfo};
    // The TLS side of the documents' fetches and the chunk attempts.
    TlsClient tlsClient;
    // What the bootstrap's lookups and document fetches wait on; the exit wait cuts it.
    mutable FetchConnection fetchConnection;
    // The handles of the bootstrap and of the latest download task, kept for the exit wait.
    std::optional<Poco::ActiveResult<Poco::Void>> bootstrapTask;
    std::optional<Poco::ActiveResult<Poco::Void>> downloadTask;
};
