#include "ferrymark.h"

#include "file_writer.h"
#include "resume_saver.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/NumberParser.h>
#include <Poco/Semaphore.h>
#include <Poco/String.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr std::streamsize blockSize = 1024;
// Received blocks are gathered and written together: one positional write per 256 blocks
// instead of one per block keeps the transfer from being bound by system calls.
constexpr std::size_t pendingCapacity = 256 * 1024;
constexpr std::uint16_t blocksPerSave = 512;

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

// The first offset of a "Content-Range: bytes first-last/size" value; -1 when there is none.
std::int64_t contentRangeFirst(const std::string& value) {
    const std::string unit = "bytes ";
    if (!Poco::startsWith(value, unit))
        return -1;
    const std::size_t dash = value.find('-', unit.size());
    if (dash == std::string::npos)
        return -1;
    Poco::Int64 first = -1;
    if (!Poco::NumberParser::tryParse64(value.substr(unit.size(), dash - unit.size()), first))
        return -1;
    return first;
}

// Reads up to size bytes of the body, fewer only when it ends, breaks or stays silent, which
// sets ended. Unlike istream::read it keeps the bytes that arrived before a failure, so an
// attempt cut in the middle of a block still counts them.
std::streamsize readBlock(std::streambuf& body, char* data, std::streamsize size, bool& ended) {
    std::streamsize n = 0;
    while (n < size) {
        const std::streamsize available = body.in_avail();
        if (available > 0) {
            n += body.sgetn(data + n, std::min(available, size - n));
            continue;
        }
        try {
            if (body.sgetc() != std::char_traits<char>::eof())
                continue;
        } catch (const Poco::Exception&) {
        }
        ended = true;
        break;
    }
    return n;
}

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

// The bytes of one attempt that are received but not yet written.
class PendingWrite {
public:
    PendingWrite(FileInfo& file, ChunkInfo& chunk, FileWriter& writer, DownloadInfo& release,
                 std::int64_t firstOffset)
        : file(file), chunk(chunk), writer(writer), release(release), position(firstOffset),
          data(new char[pendingCapacity]) {}

    bool hasRoomForBlock() const { return length + blockSize <= pendingCapacity; }
    char* tail() { return data.get() + length; }
    void grow(std::size_t n) { length += n; }

    // Writes what is pending, then counts it: the file, the release, the chunk. False when
    // the write failed; nothing of it is counted then.
    bool flush() {
        if (length == 0)
            return true;
        if (writer.write(data.get(), position, static_cast<std::int64_t>(length)) != 0)
            return false;
        const std::int64_t n = static_cast<std::int64_t>(length);
        file.addDownloadedBytes(n);
        release.addDownloadedBytes(static_cast<std::uint64_t>(n));
        chunk.downloaded += n;
        position += n;
        length = 0;
        return true;
    }

private:
    FileInfo& file;
    ChunkInfo& chunk;
    FileWriter& writer;
    DownloadInfo& release;
    std::int64_t position;
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
};

} // namespace

bool Ferrymark::downloadFile(FileInfo* file) {
    FileWriter writer(file->tempFile());
    Poco::Semaphore taskEnded(0, std::numeric_limits<int>::max());
    // The chunk tasks hand their saves to a saver of their own: writing the resume file inside
    // the receive loop would hold up every connection of the file for the length of a save.
    // It is finished (its last asked-for save written) before the file's own save below.
    ResumeSaver saver([this] { saveDownloadInfo(); });
    std::vector<std::unique_ptr<ChunkDownloadArgs>> records;
    std::vector<RunningChunk> tasks;
    std::exception_ptr failure;

    try {
        for (std::size_t i = 0; i < file->chunks.size(); ++i) {
            ChunkInfo* chunk = file->chunks[i].get();
            if (file->isChunkComplete(*chunk))
                continue;
            records.push_back(std::make_unique<ChunkDownloadArgs>(
                file->url(), chunk, file, &writer, static_cast<std::int32_t>(i), &taskEnded, &saver));
            tasks.push_back({downloadChunk(*records.back()), records.back().get()});
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (records.empty() && !failure) {
        saver.finish();
        saveDownloadInfo();
        return true;
    }

    bool result = true;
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
                tasks.push_back({downloadChunk(record), &record});
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }

    records.clear();
    // A failed save that no attempt was left to take fails the file as that attempt would have.
    if (saver.finish())
        result = false;
    if (failure)
        std::rethrow_exception(failure);
    saveDownloadInfo();
    return result;
}

ChunkDownloadResult Ferrymark::downloadChunkImpl(const ChunkDownloadArgs& args) {
    const TaskEndSignal endSignal(args.taskEnded);
    ChunkDownloadResult result;
    result.index = args.index;
    result.status = ChunkDownloadResult::ChunkFailed;

    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(args.uri));
    try {
        FileInfo& file = *args.file;
        ChunkInfo& chunk = *args.chunk;
        const std::int64_t downloadedBefore = chunk.downloaded;
        const std::int64_t firstOffset = chunk.start + downloadedBefore;
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, args.uri.toString(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Range", Poco::format("bytes=%?d-%?d", firstOffset, chunk.end));
        request.setKeepAlive(false);
        const Poco::Timespan timeout(10, 0);
        session->setTimeout(timeout, timeout, timeout);
        session->sendRequest(request);

        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
            return result;
        // A server that answers from another offset would put its bytes in the wrong place.
        if (contentRangeFirst(response.get("Content-Range", "")) != firstOffset)
            return result;

        // Bytes past the chunk's last byte belong to another chunk or to no file at all.
        const std::int64_t lastByte = std::min(chunk.end, file.size() - 1);
        std::int64_t received = firstOffset;
        PendingWrite pending(file, chunk, *args.writer, downloadInfo, firstOffset);
        std::uint16_t counter = 0;
        bool bodyEnded = false;
        for (;;) {
            if (!pending.hasRoomForBlock() && !pending.flush())
                return result;
            std::int64_t n = readBlock(*body.rdbuf(), pending.tail(), blockSize, bodyEnded);
            if (n <= 0)
                break;
            const std::int64_t room = lastByte - received + 1;
            if (n > room) {
                pending.grow(static_cast<std::size_t>(room));
                received += room;
                break;
            }
            pending.grow(static_cast<std::size_t>(n));
            received += n;
            if (counter == blocksPerSave) {
                if (!pending.flush())
                    return result;
                args.saver->request();
                counter = 0;
            }
            if (!running)
                break;
            ++counter;
            if (bodyEnded)
                break;
        }
        if (!pending.flush())
            return result;
        // An answer that brings not one byte is a failure, not an interruption: resuming it at
        // once, again and again, would flood the server and never end.
        if (file.isChunkComplete(chunk))
            result.status = ChunkDownloadResult::ChunkComplete;
        else if (chunk.downloaded > downloadedBefore)
            result.status = ChunkDownloadResult::ChunkIncomplete;
    } catch (const Poco::Exception&) {
        result.status = ChunkDownloadResult::ChunkFailed;
    }
    return result;
}
