// One chunk attempt against an answer made of arbitrary bytes. A server on 127.0.0.1 writes the
// input raw as the answer to the attempt's request. The attempt runs twice, over a target file
// filled with 0x00 and then with 0xFF: a byte written outside the chunk's missing tail shows as a
// changed filler, and a byte counted but never written shows as a filler that differs between
// the two runs.
#include "chunk_download.h"
#include "chunk_info.h"
#include "ferrymark.h"
#include "file_info.h"
#include "file_writer.h"
#include "resume_saver.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Semaphore.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr std::int64_t fileSize = 2000;
// The file's last chunk, which asks for one byte past the end of the file, half received.
constexpr std::int64_t chunkStart = 1000;
constexpr std::int64_t received = 100;
constexpr std::int64_t missing = fileSize - chunkStart - received;

// Answers every connection on 127.0.0.1 with the answer of the moment, written raw, then waits
// for the client to hang up. One thread for the whole run: a thread per attempt would cost more
// than the attempt.
class RawServer {
public:
    RawServer() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)), thread([this] { run(); }) {}

    std::string address() const { return listener.address().toString(); }
    void setAnswer(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = bytes;
    }

private:
    void run() {
        for (;;) {
            try {
                Poco::Net::StreamSocket connection = listener.acceptConnection();
                serve(connection);
            } catch (const Poco::Exception&) {
            }
        }
    }

    void serve(Poco::Net::StreamSocket& connection) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = connection.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes = answer;
        }
        for (std::size_t sent = 0; sent < bytes.size();)
            sent += static_cast<std::size_t>(
                connection.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
        connection.shutdownSend();
        while (connection.receiveBytes(buffer, sizeof buffer) > 0) {
        }
    }

    Poco::Net::ServerSocket listener;
    std::mutex mutex;
    std::string answer;
    std::thread thread;
};

struct Outcome {
    std::string bytes; // the whole target file after the attempt
    std::int64_t counted;
    ChunkDownloadResult::Status status;
};

Outcome attempt(Ferrymark& engine, RawServer& server, const std::string& path, char filler) {
    {
        std::ofstream target(path, std::ios::binary | std::ios::trunc);
        target << std::string(fileSize, filler);
    }
    FileInfo file("game.bin", "http://" + server.address() + "/game.bin", fileSize, "");
    file.setTempFile(path);
    ChunkInfo chunk(chunkStart, fileSize, received);
    const std::uint64_t releaseBefore = engine.downloadInfo.downloadedBytes;
    Poco::Semaphore ended(0, 1);
    ResumeSaver saver([] {});
    Outcome outcome;
    {
        FileWriter writer(file, *engine.disk);
        const ChunkDownloadArgs args(file.url(), &chunk, &file, &writer, 0, &ended, &saver);
        outcome.status = engine.downloadChunkImpl(args).status;
    }
    saver.finish();
    outcome.counted = chunk.downloaded - received;
    if (file.downloadedBytes != outcome.counted ||
        engine.downloadInfo.downloadedBytes - releaseBefore != static_cast<std::uint64_t>(outcome.counted))
        std::abort();
    std::ifstream in(path, std::ios::binary);
    outcome.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One engine for the whole run, as in the application.
    static Ferrymark* const engine = [] {
        auto* made = new Ferrymark;
        made->running = true;
        return made;
    }();
    static RawServer* const server = new RawServer;
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_chunk_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        return std::string(name);
    }();
    server->setAnswer(std::string(reinterpret_cast<const char*>(data), size));

    const Outcome zeros = attempt(*engine, *server, path, '\0');
    const Outcome ones = attempt(*engine, *server, path, '\xff');

    const std::int64_t counted = zeros.counted;
    if (counted < 0 || counted > missing || ones.counted != counted || zeros.bytes.size() != fileSize ||
        ones.bytes.size() != fileSize)
        std::abort();
    const std::size_t first = static_cast<std::size_t>(chunkStart + received);
    const std::size_t n = static_cast<std::size_t>(counted);
    if (zeros.bytes.substr(first, n) != ones.bytes.substr(first, n))
        std::abort();
    // Outside the counted bytes every byte is still the filler.
    for (std::size_t at = 0; at < zeros.bytes.size(); ++at)
        if ((at < first || at >= first + n) && (zeros.bytes[at] != '\0' || ones.bytes[at] != '\xff'))
            std::abort();
    if ((zeros.status == ChunkDownloadResult::ChunkComplete) != (counted == missing) ||
        zeros.status != ones.status)
        std::abort();
    return 0;
}
