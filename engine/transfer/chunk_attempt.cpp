// One chunk attempt: the ranged request, the answer check, and the receive loop that writes,
// counts and asks for saves.

#include "transfer/chunk_attempt.h"

#include "client_connection.h"
#include "download_info.h"
#include "file_info.h"
#include "resume_saver.h"
#include "transfer/attempt_connection.h"
#include "transfer/body_reader.h"
#include "transfer/gathered_write.h"
#include "transfer/range_answer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>

namespace {

// The resume file is saved after the 513th block of an attempt and after every 512th block more.
constexpr std::int64_t blocksPerSave = 512;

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

} // namespace

ChunkDownloadResult attemptChunk(const ChunkDownloadArgs& args, DownloadInfo& release,
                                 const std::atomic<bool>& running, const TlsClient& tls) {
    ChunkDownloadResult result;
    result.index = args.index;
    result.status = ChunkDownloadResult::ChunkFailed;

    // Only these schemes have a transfer; any other URL ends the task instead of an attempt.
    requireWebScheme(args.uri);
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
        AttemptConnection connection(args.uri, running, tls);
        Poco::Net::HTTPClientSession& session = connection.http();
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

        BodyReader reader(connection, response, body, lastByte - firstOffset + 1,
                          GatheredWrite::flushInterval);
        GatheredWrite pending(file, chunk, *args.writer, release, firstOffset);
        std::int64_t received = 0;
        std::int64_t nextSave = (blocksPerSave + 1) * BodyReader::blockSize;
        while (running && !reader.ended()) {
            if ((pending.due(GatheredWrite::Clock::now()) || (pending.held() && reader.mayWait())) &&
                !pending.flush())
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
                nextSave += blocksPerSave * BodyReader::blockSize;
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
