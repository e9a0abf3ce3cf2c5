#include "ferrymark.h"

#include "file_writer.h"
#include "resume_saver.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Semaphore.h>
#include <Poco/String.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr std::int64_t blockSize = 1024;
// Received bytes are gathered and written together: one positional write per 256 KiB keeps the
// transfer from being bound by system calls.
constexpr std::size_t pendingCapacity = 256 * 1024;
// Yet no gathered byte waits much longer than this to be written and counted, so that every
// one-second tick shows what a slow line brings.
constexpr std::chrono::milliseconds flushInterval(100);
// The resume file is saved after the 513th block of an attempt and after every 512th block more.
constexpr std::int64_t blocksPerSave = 512;
// A body that stays silent this long has failed.
constexpr std::chrono::seconds silenceLimit(10);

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

using Clock = std::chrono::steady_clock;

// The bytes of one attempt that are received but not yet written.
class PendingWrite {
public:
    PendingWrite(FileInfo& file, ChunkInfo& chunk, FileWriter& writer, DownloadInfo& release,
                 std::int64_t firstOffset)
        : file(file), chunk(chunk), writer(writer), release(release), position(firstOffset),
          data(new char[pendingCapacity]), lastFlush(Clock::now()) {}

    char* tail() { return data.get() + length; }
    std::size_t room() const { return pendingCapacity - length; }
    void grow(std::size_t n) { length += n; }
    // Full, or holding bytes that have waited long enough.
    bool due(Clock::time_point now) const {
        return length > 0 && (length == pendingCapacity || now - lastFlush >= flushInterval);
    }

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
        lastFlush = Clock::now();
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
    Clock::time_point lastFlush;
};

// The body of an accepted answer, up to a number of bytes. Poco's body stream receives at most
// 4 KiB at a time and cannot wait for less than its whole time-out; so the bytes that came with
// the head are taken from the session and the rest is received straight from the connection,
// as much as has arrived, waiting at most the flush interval each time. A chunked body is read
// through the stream, which decodes it.
class BodyReader {
public:
    BodyReader(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response,
               std::istream& stream, std::int64_t wanted)
        : session(session), stream(stream), chunked(response.getChunkedTransferEncoding()), left(wanted),
          lastArrival(Clock::now()) {
        if (chunked)
            return;
        if (response.hasContentLength())
            left = std::min(left, response.getContentLength64());
        session.drainBuffer(early);
        session.socket().setReceiveTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(flushInterval).count()));
    }

    // True once the body has ended, has failed or has given every byte wanted.
    bool ended() const { return left == 0 || failed; }

    // Reads up to length bytes into data; 0 when none came within the flush interval.
    std::size_t read(char* data, std::size_t length) {
        length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), left));
        if (ended() || length == 0)
            return 0;
        std::size_t n = 0;
        if (takenEarly < early.size()) {
            n = std::min(length, early.size() - takenEarly);
            std::memcpy(data, early.begin() + takenEarly, n);
            takenEarly += n;
        } else if (chunked) {
            n = static_cast<std::size_t>(
                readBlock(*stream.rdbuf(), data,
                          static_cast<std::streamsize>(std::min<std::size_t>(length, blockSize)), failed));
        } else {
            n = receive(data, length);
        }
        left -= static_cast<std::int64_t>(n);
        return n;
    }

private:
    std::size_t receive(char* data, std::size_t length) {
        try {
            const int n = session.socket().receiveBytes(data, static_cast<int>(length));
            // The peer has closed the connection.
            failed = n <= 0;
            if (n > 0)
                lastArrival = Clock::now();
            return failed ? 0 : static_cast<std::size_t>(n);
        } catch (const Poco::TimeoutException&) {
            failed = Clock::now() - lastArrival >= silenceLimit;
        } catch (const Poco::Exception&) {
            failed = true;
        }
        return 0;
    }

    Poco::Net::HTTPClientSession& session;
    std::istream& stream;
    const bool chunked;
    std::int64_t left;
    Poco::Buffer<char> early{0};
    std::size_t takenEarly = 0;
    bool failed = false;
    Clock::time_point lastArrival;
};

} // namespace

bool Ferrymark::downloadFile(FileInfo* file) {
    FileWriter writer(file->tempFile(), *disk);
    Poco::Semaphore taskEnded(0, std::numeric_limits<int>::max());
    // The chunk tasks hand their saves to a saver of their own: writing the resume file inside
    // the receive loop would hold up every connection of the file for the length of a save.
    // It is finished (its last asked-for save written) before the file's own save below. It
    // forces the file's received bytes to disk before each document, so no task waits for the disk.
    ResumeSaver saver([this, &writer] { saveDownloadInfo(&writer); });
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
        saveDownloadInfo(&writer);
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
    if (failure) {
        // The bytes counted in memory go into the next save, whatever file it is made for.
        writer.force();
        std::rethrow_exception(failure);
    }
    saveDownloadInfo(&writer);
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
        BodyReader reader(*session, response, body, lastByte - firstOffset + 1);
        PendingWrite pending(file, chunk, *args.writer, downloadInfo, firstOffset);
        std::int64_t received = 0;
        std::int64_t nextSave = (blocksPerSave + 1) * blockSize;
        while (!reader.ended()) {
            if (pending.due(Clock::now()) && !pending.flush())
                return result;
            // Never past a save, so that the save counts exactly the blocks before it.
            const std::size_t n = reader.read(
                pending.tail(), static_cast<std::size_t>(std::min<std::int64_t>(
                                    static_cast<std::int64_t>(pending.room()), nextSave - received)));
            if (n == 0)
                continue;
            pending.grow(n);
            received += static_cast<std::int64_t>(n);
            if (received == nextSave) {
                if (!pending.flush())
                    return result;
                args.saver->request();
                nextSave += blocksPerSave * blockSize;
            }
            if (!running)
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
