// The file's chunk tasks and the handling of each result as its task ends; downloadFile and the
// chunk task body of the engine.

#include "transfer/file_transfer.h"

#include "ferrymark.h"
#include "file_writer.h"
#include "resume_saver.h"
#include "transfer/chunk_attempt.h"

#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct RunningChunk {
    Poco::ActiveResult<ChunkDownloadResult> handle;
    ChunkDownloadArgs* record;
};

// Signals the transfer of the file when a chunk task's body ends, on every way out.
class TaskEndSignal {
public:
    explicit TaskEndSignal(Poco::Semaphore* semaphore) : semaphore(semaphore) {}
    ~TaskEndSignal() { semaphore->set(); }
    TaskEndSignal(const TaskEndSignal&) = delete;
    TaskEndSignal& operator=(const TaskEndSignal&) = delete;

private:
    Poco::Semaphore* semaphore;
};

// Takes one running task whose result is available. Its body has signalled its end, so its
// holder is marked within moments.
RunningChunk takeEndedTask(std::vector<RunningChunk>& tasks) {
    for (;;) {
        for (auto task = tasks.begin(); task != tasks.end(); ++task) {
            if (task->handle.available()) {
                RunningChunk ended = *task;
                tasks.erase(task);
                return ended;
            }
        }
        Poco::Thread::yield();
    }
}

} // namespace

bool transferChunks(FileInfo& file, platform::Disk& disk, ResumeSaver& saver,
                    const std::atomic<bool>& running, ChunkTasks& chunkTasks) {
    bool result = true;
    std::exception_ptr failure;
    {
        FileWriter writer(file, disk);
        Poco::Semaphore taskEnded(0, std::numeric_limits<int>::max());
        std::vector<std::unique_ptr<ChunkDownloadArgs>> records;
        std::vector<RunningChunk> tasks;
        try {
            for (std::size_t i = 0; i < file.chunks.size(); ++i) {
                ChunkInfo* chunk = file.chunks[i].get();
                if (file.isChunkComplete(*chunk))
                    continue;
                records.push_back(std::make_unique<ChunkDownloadArgs>(
                    file.url(), chunk, &file, &writer, static_cast<std::int32_t>(i), &taskEnded, &saver));
                tasks.push_back({chunkTasks(*records.back()), records.back().get()});
            }
        } catch (...) {
            failure = std::current_exception();
        }

        while (!tasks.empty()) {
            taskEnded.wait();
            const RunningChunk ended = takeEndedTask(tasks);
            if (ended.handle.failed()) {
                if (!failure) {
                    try {
                        ended.handle.exception()->rethrow();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                continue;
            }
            const ChunkDownloadResult& outcome = ended.handle.data();
            ChunkDownloadArgs& record = *ended.record;
            bool again = false;
            switch (outcome.status) {
            case ChunkDownloadResult::ChunkFailed:
                if (running && record.retries == 0) {
                    record.retries = 1;
                    again = true;
                } else {
                    result = false;
                }
                break;
            case ChunkDownloadResult::ChunkIncomplete:
                again = running;
                break;
            case ChunkDownloadResult::ChunkComplete:
                break;
            }
            if (again && !failure) {
                try {
                    tasks.push_back({chunkTasks(record), &record});
                } catch (...) {
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

bool Ferrymark::downloadFile(FileInfo* file) {
    // The chunk tasks hand their saves to a saver, which forces the received bytes to disk before
    // each document: writing the resume file inside the receive loop would hold up every
    // connection of the file for the length of a save. In a download task that is the task's
    // saver, and the file's last save is written while the next file is under way; called alone,
    // the call has a saver of its own and makes its last save itself.
    std::optional<ResumeSaver> own;
    ResumeSaver& saver = transferSaver ? *transferSaver : own.emplace([this] { saveDownloadInfo(); });
    // A failure goes without the last save: the bytes counted wait in the file's record, and the
    // next save, whoever makes it, forces them before it counts them.
    bool result = transferChunks(*file, *disk, saver, running, downloadChunk);
    if (!own) {
        saver.requestLast(*file);
        return result;
    }
    // A failed save that no attempt was left to take fails the file as that attempt would have.
    if (own->finish())
        result = false;
    saveDownloadInfo();
    if (file->takeBackLostBytes()) {
        downloadInfo.updateDownloadedBytes();
        result = false;
    }
    return result;
}

ChunkDownloadResult Ferrymark::downloadChunkImpl(const ChunkDownloadArgs& args) {
    const TaskEndSignal endSignal(args.taskEnded);
    return attemptChunk(args, downloadInfo, running, tlsClient);
}
