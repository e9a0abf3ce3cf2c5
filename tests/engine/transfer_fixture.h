#pragma once

// What the transfer and download-task tests share: a release in a temporary folder, an engine
// that keeps its resume file there, a local server, and servers that misbehave on purpose.

#include "ferrymark.h"
#include "path_rules.h"
#include "report_log.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_http_server.h"

#include <Poco/DigestStream.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace transfer {

inline const std::string gameName = "Testgame";

// Bytes that differ from one offset to the next, so a byte in the wrong place shows. Made eight
// at a time: the crash test's release is large, and the sanitizer builds are slow.
inline std::string patterned(std::size_t size, std::uint64_t seed = 1) {
    std::string content(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t at = 0; at < size; at += sizeof state) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t word = state ^ (state >> 29);
        std::memcpy(content.data() + at, &word, std::min(sizeof word, size - at));
    }
    return content;
}

inline std::string digest(const std::string& content) {
    Poco::SHA1Engine engine;
    engine.update(content.data(), content.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The bytes of the file from start on, count of them (all when count is -1), read in one go.
inline std::string readPart(const std::string& path, std::int64_t start = 0, std::int64_t count = -1) {
    std::ifstream in(path, std::ios::binary);
    if (count < 0) {
        in.seekg(0, std::ios::end);
        count = static_cast<std::int64_t>(in.tellg()) - start;
    }
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline std::string fileDigest(const std::string& path) {
    return digest(readPart(path));
}

// Every byte that the resume file at path counts is in its file at the file's target path, as
// contents (each file's served bytes, in list order) has it; readBack gives where the bytes
// written at a path are read.
inline void expectStoredCountsHeld(
    const std::string& path, const std::vector<std::string>& contents, const std::string& when = {},
    const std::function<std::string(const std::string&)>& readBack = [](const std::string& at) {
        return at;
    }) {
    DownloadInfo saved;
    ASSERT_NO_THROW(saved.load(path)) << when;
    ASSERT_EQ(saved.files.size(), contents.size()) << when;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const FileInfo& file = *saved.files[i];
        for (const auto& chunk : file.chunks) {
            const std::string held = readPart(readBack(file.tempFile()), chunk->start, chunk->downloaded);
            ASSERT_EQ(static_cast<std::int64_t>(held.size()), chunk->downloaded.load())
                << when << ": " << file.name() << " chunk at " << chunk->start;
            EXPECT_EQ(digest(held),
                      digest(contents[i].substr(static_cast<std::size_t>(chunk->start), held.size())))
                << when << ": " << file.name() << " chunk at " << chunk->start << " claims "
                << chunk->downloaded << " bytes";
        }
    }
}

// The requested [first, last] of a "Range: bytes=first-last" header, last cut to the content.
inline std::pair<std::int64_t, std::int64_t> requestedRange(const Poco::Net::HTTPServerRequest& request,
                                                            std::int64_t size) {
    const std::string range = request.get("Range", "");
    const std::string bounds = range.substr(6);
    const std::size_t dash = bounds.find('-');
    const std::int64_t first = Poco::NumberParser::parse64(bounds.substr(0, dash));
    const std::int64_t last = std::min(size - 1, Poco::NumberParser::parse64(bounds.substr(dash + 1)));
    return {first, last};
}

// The [first, last] of the "Range: bytes=first-last" in a request head as it came, last cut to
// the content.
inline std::pair<std::int64_t, std::int64_t> requestedRange(const std::string& head, std::int64_t size) {
    const std::size_t at = head.find("Range: bytes=") + 13;
    const std::size_t dash = head.find('-', at);
    const std::int64_t first = Poco::NumberParser::parse64(head.substr(at, dash - at));
    const std::size_t end = head.find("\r\n", dash);
    const std::int64_t last =
        std::min(size - 1, Poco::NumberParser::parse64(head.substr(dash + 1, end - dash - 1)));
    return {first, last};
}

// A 206 for [first, last] of content whose Content-Range names announcedFirst; the body stops
// after sendBytes (-1: all of it) and then carries extra bytes that were not asked for. A body
// with extra bytes has no Content-Length: it runs to the end of the connection.
inline void sendPart(Poco::Net::HTTPServerResponse& response, const std::string& content, std::int64_t first,
                     std::int64_t last, std::int64_t announcedFirst, std::int64_t sendBytes = -1,
                     const std::string& extra = {}) {
    const std::int64_t length = last - first + 1;
    response.setStatus(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
    response.set("Content-Range", "bytes " + std::to_string(announcedFirst) + "-" + std::to_string(last) +
                                      "/" + std::to_string(content.size()));
    if (extra.empty())
        response.setContentLength64(length);
    std::ostream& out = response.send();
    const std::int64_t sent = sendBytes < 0 ? length : std::min(length, sendBytes);
    out.write(content.data() + first, static_cast<std::streamsize>(sent));
    if (sent == length)
        out.write(extra.data(), static_cast<std::streamsize>(extra.size()));
    out.flush();
}

inline void sendStatus(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
    response.setStatus(status);
    response.setContentLength(0);
    response.send();
}

// Sends the asked range in pieces with a pause between them, so that a transfer takes a while.
// The answer ends with its last piece: a TLS connection still open when its server is destroyed
// is shut down from the destroying thread while the handler's thread may still use it.
inline void trickle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                    const std::string& content, std::size_t piece, int pauseMs) {
    const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
    response.setStatus(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
    response.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(content.size()));
    response.setContentLength64(last - first + 1);
    std::ostream& out = response.send();
    for (std::int64_t at = first; at <= last && out; at += static_cast<std::int64_t>(piece)) {
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(piece), last - at + 1);
        out.write(content.data() + at, static_cast<std::streamsize>(n));
        out.flush();
        if (at + n <= last)
            Poco::Thread::sleep(pauseMs);
    }
}

// How often each range bound (its first or its last offset) was asked for. Shared with the
// server's handlers, which may still be finishing an answer when the test body ends.
class AttemptCounter {
public:
    int next(std::int64_t bound) {
        std::lock_guard<std::mutex> lock(mutex);
        return ++counts[bound];
    }
    std::map<std::int64_t, int> counted() const {
        std::lock_guard<std::mutex> lock(mutex);
        return counts;
    }

private:
    mutable std::mutex mutex;
    std::map<std::int64_t, int> counts;
};

// Counts the saves of the resume file: each one is a rename onto download.json.
class SaveWatch {
public:
    explicit SaveWatch(const std::string& folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The other half of each rename keeps the kernel from merging successive saves into one event.
        inotify_add_watch(fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~SaveWatch() { ::close(fd); }
    SaveWatch(const SaveWatch&) = delete;
    SaveWatch& operator=(const SaveWatch&) = delete;

    int saves() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
                    std::string(event->name) == "download.json")
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd;
    int count = 0;
};

// The release's folder as the preparation leaves it: made and marked as the engine's own.
inline bool makeReleaseFolder(const std::string& path) {
    Poco::File(path).createDirectories();
    TempDir::writeFile(path + "/" + pathrules::releaseFolderMark, "");
    return true;
}

// A release in a temporary folder, its engine and a local server.
class ReleaseTest : public ::testing::Test {
protected:
    ReleaseTest()
        : dataHome(dir.file("data")), resumeFolder(dataHome + "/" + gameName),
          created(makeReleaseFolder(resumeFolder)), xdg("XDG_DATA_HOME", dataHome),
          engine(std::make_unique<Ferrymark>()), watch(resumeFolder) {
        engine->downloadInfo.setGameName(gameName);
        engine->downloadInfo.setInstaller("setup.exe");
        engine->downloadInfo.setTempFolder(targetFolder());
    }

    ~ReleaseTest() override { engine->waitForWorkToStop(); }

    std::string targetFolder() const { return dir.file("Games"); }
    std::string resumeFile() const { return resumeFolder + "/download.json"; }

    // A file of the release with a fresh chunk plan, served from path on the local server.
    FileInfo& addFile(const std::string& name, const std::string& content, const std::string& path = {}) {
        const std::string served = path.empty() ? "/" + name : path;
        auto file = std::make_unique<FileInfo>(name, server.url(served),
                                               static_cast<std::int64_t>(content.size()), "");
        file->createChunks();
        FileInfo& added = *file;
        engine->downloadInfo.files.push_back(std::move(file));
        engine->downloadInfo.updateTotals();
        return added;
    }

    // Gives the file its target file with these bytes, as a finished allocation would.
    void placeTarget(FileInfo& file, const std::string& bytes) {
        Poco::File(targetFolder()).createDirectories();
        file.setTempFile(targetFolder() + "/" + file.name());
        TempDir::writeFile(file.tempFile(), bytes);
    }

    // Marks chunk i of the file as received, with its bytes in the target file's content.
    void completeChunk(FileInfo& file, std::size_t i, std::string& target, const std::string& source) {
        ChunkInfo& chunk = *file.chunks[i];
        const std::int64_t count = file.chunkByteCount(chunk);
        target.replace(static_cast<std::size_t>(chunk.start), static_cast<std::size_t>(count),
                       source.substr(static_cast<std::size_t>(chunk.start), static_cast<std::size_t>(count)));
        chunk.downloaded = count;
        file.addDownloadedBytes(count);
        engine->downloadInfo.updateDownloadedBytes();
    }

    TempDir dir;
    std::string dataHome;
    std::string resumeFolder;
    bool created;
    ScopedEnv xdg;
    TestHttpServer server;
    std::unique_ptr<Ferrymark> engine;
    SaveWatch watch;
};

} // namespace transfer
