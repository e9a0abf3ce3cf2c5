#include "ferrymark.h"

#include "attempt_socket.h"
#include "file_writer.h"
#include "resume_saver.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Semaphore.h>
#include <Poco/String.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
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

// A byte offset or length written as decimal digits only: no sign, no space, no overflow.
bool parseCount(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Poco::Int64 parsed = 0;
    if (!Poco::NumberParser::tryParse64(text, parsed))
        return false;
    value = parsed;
    return true;
}

// "bytes first-last/size" (or "/*") for exactly these first and last offsets.
bool namesRange(const std::string& value, std::int64_t first, std::int64_t last) {
    const std::string unit = "bytes ";
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (!Poco::startsWith(value, unit) || dash == std::string::npos || slash == std::string::npos ||
        dash > slash)
        return false;
    std::int64_t namedFirst = 0;
    std::int64_t namedLast = 0;
    std::int64_t size = 0;
    const std::string sizeText = value.substr(slash + 1);
    return parseCount(value.substr(unit.size(), dash - unit.size()), namedFirst) &&
           parseCount(value.substr(dash + 1, slash - dash - 1), namedLast) && namedFirst == first &&
           namedLast == last && (sizeText == "*" || (parseCount(sizeText, size) && size > last));
}

// Whether the status is 206. Read from the head as Poco writes it out: a status that Poco's
// enumeration does not name (a server may send any three digits) is no valid value of that type,
// so getStatus() cannot be trusted with it.
bool isPartialContent(const Poco::Net::HTTPResponse& response) {
    std::ostringstream written;
    response.write(written);
    const std::string head = written.str();
    const std::string statusLine = head.substr(0, head.find('\r'));
    const std::size_t code = statusLine.find(' ');
    return code != std::string::npos && statusLine.compare(code, 5, " 206 ") == 0;
}

// Whether the head answers exactly the asked range, first to last: status 206, one
// Content-Range for it, and Content-Length, where given, its length; a chunked body carries
// no length beside it. Anything else would let the server decide where its bytes go and how many.
bool answersRange(const Poco::Net::HTTPResponse& response, std::int64_t first, std::int64_t last) {
    if (!isPartialContent(response))
        return false;
    const bool chunked = response.getChunkedTransferEncoding();
    int ranges = 0;
    for (const auto& [name, value] : response) {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0) {
            std::int64_t length = 0;
            if (chunked || !parseCount(value, length) || length != last - first + 1)
                return false;
        } else if (Poco::icompare(name, "Content-Range") == 0) {
            if (!namesRange(value, first, last))
                return false;
            ++ranges;
        }
    }
    return ranges == 1;
}

// Reads up to size bytes of the body: what has arrived, waiting only while nothing has. Sets
// ended when the body ends, breaks or stays silent. Unlike istream::read it keeps the bytes
// that arrived before a failure, so an attempt cut in the middle of a block still counts them.
std::streamsize readBlock(std::streambuf& body, char* data, std::streamsize size, bool& ended) {
    std::streamsize n = 0;
    while (n < size) {
        const std::streamsize available = body.in_avail();
        if (available > 0) {
            n += body.sgetn(data + n, std::min(available, size - n));
            continue;
        }
        if (n > 0)
            break;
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
    bool held() const { return length > 0; }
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

// The body of an accepted answer, up to the asked length. Poco's body stream receives at most
// 4 KiB at a time and cannot wait for less than its whole time-out; so the bytes that came with
// the head are taken from the session and the rest is received straight from the connection,
// as much as has arrived, waiting at most the flush interval each time. A chunked body is read
// through the stream, which decodes it. Silence is measured on the connection, so that the
// pieces of a TLS record that is still incomplete count as activity.
class BodyReader {
public:
    BodyReader(Poco::Net::HTTPClientSession& session, AttemptSocketImpl& connection,
               const Poco::Net::HTTPResponse& response, std::istream& stream, std::int64_t wanted)
        : session(session), connection(connection), stream(stream),
          chunked(response.getChunkedTransferEncoding()), left(wanted) {
        if (chunked)
            return;
        session.drainBuffer(early);
        connection.setReceiveTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(flushInterval).count()));
    }

    // True once the body has ended, has failed or has given every byte wanted.
    bool ended() const { return left == 0 || failed; }

    // Whether the next read may wait long: a chunked body is read through Poco's stream, which
    // waits for the next bytes as long as the silence limit allows.
    bool mayWait() const { return chunked && stream.rdbuf()->in_avail() == 0 && !connection.readable(); }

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
            const int n = session.socket().receiveBytes(
                data, static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max())));
            // The peer has closed the connection.
            failed = n <= 0;
            return failed ? 0 : static_cast<std::size_t>(n);
        } catch (const Poco::TimeoutException&) {
            failed = Clock::now() - connection.lastArrival() >= silenceLimit;
        } catch (const Poco::Exception&) {
            failed = true;
        }
        return 0;
    }

    Poco::Net::HTTPClientSession& session;
    AttemptSocketImpl& connection;
    std::istream& stream;
    const bool chunked;
    std::int64_t left;
    Poco::Buffer<char> early{0};
    std::size_t takenEarly = 0;
    bool failed = false;
};

// The session of one attempt over a connection of its own, whose waits all see a stop.
class AttemptSession {
public:
    AttemptSession(const Poco::URI& uri, const std::atomic<bool>& running,
                   const std::function<Poco::Net::Context::Ptr()>& tlsContext) {
        const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
        connection = new AttemptSocketImpl(running);
        // The socket owns the implementation; the session's sockets keep it while the session lives.
        Poco::Net::StreamSocket plain(connection);
        const Poco::Timespan timeout(10, 0);
        if (uri.getScheme() == "https") {
            Poco::Net::SecureStreamSocket secure(
                Poco::Net::StreamSocket(new Poco::Net::SecureStreamSocketImpl(connection, tlsContext())));
            // The handshake then happens with the request's first bytes, waiting in the same slices.
            secure.setLazyHandshake(true);
            secure.setPeerHostName(uri.getHost());
            // Made before the connect, which it shares: it refuses a connected socket.
            session = std::make_unique<Poco::Net::HTTPSClientSession>(secure);
            secure.connect(address, timeout);
        } else {
            plain.connect(address, timeout);
            session = std::make_unique<Poco::Net::HTTPClientSession>(plain);
        }
        connection->setReceiveTimeout(timeout);
        connection->setSendTimeout(timeout);
    }

    Poco::Net::HTTPClientSession& http() { return *session; }
    AttemptSocketImpl& socket() { return *connection; }

private:
    AttemptSocketImpl* connection = nullptr;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
};

// False when the save fails; the attempt then fails, also after a stop. So does an attempt of a
// file whose bytes a failed force has lost: what it receives would be counted on top of them.
bool askSave(ResumeSaver& saver, const FileInfo& file) {
    if (file.unforced.lost())
        return false;
    try {
        saver.request();
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Only these schemes have a transfer; any other URL ends the task instead of an attempt.
void requireTransferScheme(const Poco::URI& uri) {
    if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty())
        throw Poco::UnknownURISchemeException(uri.toString());
}

} // namespace

bool Ferrymark::downloadFile(FileInfo* file) {
    // The chunk tasks hand their saves to a saver, which forces the received bytes to disk before
    // each document: writing the resume file inside the receive loop would hold up every
    // connection of the file for the length of a save. In a download task that is the task's
    // saver, and the file's last save is written while the next file is under way; called alone,
    // the call has a saver of its own and makes its last save itself.
    std::optional<ResumeSaver> own;
    ResumeSaver& saver = transferSaver ? *transferSaver : own.emplace([this] { saveDownloadInfo(); });
    bool result = true;
    std::exception_ptr failure;
    {
        FileWriter writer(*file, *disk);
        Poco::Semaphore taskEnded(0, std::numeric_limits<int>::max());
        std::vector<std::unique_ptr<ChunkDownloadArgs>> records;
        std::vector<RunningChunk> tasks;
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
    }

    // Without the last save: the bytes counted wait in the file's record, and the next save,
    // whoever makes it, forces them before it counts them.
    if (failure)
        std::rethrow_exception(failure);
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
    ChunkDownloadResult result;
    result.index = args.index;
    result.status = ChunkDownloadResult::ChunkFailed;

    requireTransferScheme(args.uri);
    try {
        FileInfo& file = *args.file;
        ChunkInfo& chunk = *args.chunk;
        const std::int64_t downloadedBefore = chunk.downloaded;
        const std::int64_t firstOffset = chunk.start + downloadedBefore;
        // A last chunk may ask for one byte past the end of the file; its answer ends at the file's
        // last byte, and no byte past the chunk's own belongs to it.
        const std::int64_t lastByte = std::min(chunk.end, file.size() - 1);
        if (firstOffset > lastByte)
            return result;
        AttemptSession attempt(args.uri, running, [this] { return tlsClientContext(); });
        Poco::Net::HTTPClientSession& session = attempt.http();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, args.uri.toString(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(args.uri.getHost(), args.uri.getPort());
        request.set("Range", Poco::format("bytes=%?d-%?d", firstOffset, chunk.end));
        request.setKeepAlive(false);
        session.sendRequest(request);

        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        if (!answersRange(response, firstOffset, lastByte))
            return result;

        BodyReader reader(session, attempt.socket(), response, body, lastByte - firstOffset + 1);
        PendingWrite pending(file, chunk, *args.writer, downloadInfo, firstOffset);
        std::int64_t received = 0;
        std::int64_t nextSave = (blocksPerSave + 1) * blockSize;
        while (running && !reader.ended()) {
            if ((pending.due(Clock::now()) || (pending.held() && reader.mayWait())) && !pending.flush())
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
                if (!askSave(*args.saver, file))
                    return result;
                nextSave += blocksPerSave * blockSize;
            }
        }
        if (!pending.flush())
            return result;
        // An answer that brings not one byte is a failure, not an interruption: resuming it at
        // once, again and again, would flood the server and never end. A stop is neither.
        if (file.isChunkComplete(chunk))
            result.status = ChunkDownloadResult::ChunkComplete;
        else if (chunk.downloaded > downloadedBefore || !running)
            result.status = ChunkDownloadResult::ChunkIncomplete;
    } catch (const Poco::Exception&) {
        // Whatever a stop cut short (the connect, the handshake, the head) is an interruption.
        result.status = running ? ChunkDownloadResult::ChunkFailed : ChunkDownloadResult::ChunkIncomplete;
    }
    return result;
}
