/*
 * Checks that STOP ends a running download within a second wherever its attempts are waiting, and
 * that every byte a chunk counts is on disk. Each StopCase row picks a server answer that halts at
 * one phase (connect, TLS handshake, head or body) and then holds the connection open. The
 * parameterised test starts the download, waits until its four range requests sit there, calls
 * stopDownload and reads the state road from ReportLog. The shared stopped flag is raised only
 * after the stop, to end a body that is still flowing. Two more tests cover a chunk that had
 * already failed for good and the exit wait without a stop.
 */
#include "raw_http_server.h"
#include "transfer_fixture.h"

#include <Poco/Net/ServerSocket.h>

#include <functional>
#include <optional>

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes per body write; a row that sends one piece leaves each chunk with exactly this many
// counted.
constexpr std::int64_t piece = 1000;
const std::string headLine = "HTTP/1.1 206 Partial Content\r\n";

// A head with no framing header and no closing blank line: callers add Content-Length or
// Transfer-Encoding and the "\r\n\r\n".
std::string rangeHead(std::int64_t first, std::int64_t last, std::int64_t size) {
    return headLine + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size) + "\r\nConnection: close\r\n";
}

// Where a server leaves an attempt waiting when the user presses STOP. Each answer holds its
// connection open until the client hangs up.
struct StopCase {
    // Also the test's name, through PrintTo and the name generator below.
    std::string name;
    bool https; // the same server behind an https URL: the client waits in its handshake
    // Writes what comes before the wait; null when the connection is never accepted.
    std::function<void(Poco::Net::StreamSocket&, const std::string& content, std::int64_t first,
                       std::int64_t last, const std::atomic<bool>& stopped)>
        answer;
    std::int64_t countedPerChunk; // bytes every chunk holds after the stop; -1: some, not all
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

// Content-Length promises the whole range, so the client keeps waiting for a body that never
// comes; the flag is not used.
void silentAfterHead(Poco::Net::StreamSocket& connection, const std::string& content, std::int64_t first,
                     std::int64_t last, const std::atomic<bool>&) {
    RawHttpServer::send(connection, rangeHead(first, last, static_cast<std::int64_t>(content.size())) +
                                        "Content-Length: " + std::to_string(last - first + 1) + "\r\n\r\n");
}

// Every range answered with a head and then nothing, until the client hangs up.
RawHttpServer::Answer silentAfterEveryHead(const std::string& content) {
    return [content](RawHttpServer& server, Poco::Net::StreamSocket& connection, const std::string& request) {
        const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
        // silentAfterHead ignores its flag, so one that stays false fills the parameter.
        const std::atomic<bool> never{false};
        silentAfterHead(connection, content, first, last, never);
        server.holdUntilHungUp(connection);
    };
}

// Rows run from the earliest wait to the latest. A null answer sends the engine to a listener that
// never accepts, and an empty answer behind https leaves its handshake unanswered. The body rows
// count one piece each, or, while bytes still flow, an unknown share.
const StopCase stopCases[] = {
    {"Connecting", false, nullptr, 0},
    {"InTheHandshake", true,
     [](Poco::Net::StreamSocket&, const std::string&, std::int64_t, std::int64_t, const std::atomic<bool>&) {
     },
     0},
    {"WaitingForTheHead", false,
     [](Poco::Net::StreamSocket&, const std::string&, std::int64_t, std::int64_t, const std::atomic<bool>&) {
     },
     0},
    {"InAHeadThatStopsHalfway", false,
     [](Poco::Net::StreamSocket& connection, const std::string&, std::int64_t, std::int64_t,
        const std::atomic<bool>&) { RawHttpServer::send(connection, headLine + "Content-Ra"); },
     0},
    {"InASilenceRightAfterTheHead", false, silentAfterHead, 0},
    {"InASilenceInTheBody", false,
     [](Poco::Net::StreamSocket& connection, const std::string& content, std::int64_t first,
        std::int64_t last, const std::atomic<bool>& stopped) {
         silentAfterHead(connection, content, first, last, stopped);
         RawHttpServer::send(connection, content.substr(static_cast<std::size_t>(first), piece));
     },
     piece},
    {"InASilenceInAChunkedBody", false,
     [](Poco::Net::StreamSocket& connection, const std::string& content, std::int64_t first,
        std::int64_t last, const std::atomic<bool>&) {
         // One chunk of the chunked coding, 1000 bytes behind the size line "3e8", with no
         // terminating zero-size chunk, so the body stays open after it.
         std::ostringstream chunk;
         chunk << std::hex << piece << "\r\n"
               << content.substr(static_cast<std::size_t>(first), piece) << "\r\n";
         RawHttpServer::send(connection, rangeHead(first, last, static_cast<std::int64_t>(content.size())) +
                                             "Transfer-Encoding: chunked\r\n\r\n" + chunk.str());
     },
     piece},
    {"WhileTheBodyFlows", false,
     [](Poco::Net::StreamSocket& connection, const std::string& content, std::int64_t first,
        std::int64_t last, const std::atomic<bool>& stopped) {
         silentAfterHead(connection, content, first, last, stopped);
         // A piece goes out only if it ends before the range's last byte, so the chunk never
         // completes. For a range 0-102399, pieces up to offset 101000 are sent, 102000 bytes, and
         // the last 400 never are.
         for (std::int64_t at = first; at + piece <= last && !stopped; at += piece) {
             // A failed send means the client has hung up.
             if (!RawHttpServer::send(connection, content.substr(static_cast<std::size_t>(at), piece)))
                 return;
             // Paced so the stop lands while bytes are still arriving.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
     },
     -1},
};

class StopTest : public ReleaseTest {
protected:
    // Waits before log is destroyed: this class's members go before ReleaseTest's destructor runs,
    // and log is bound to the engine.
    ~StopTest() override { engine->waitForWorkToStop(); }

    // Polls every 2 ms and returns false once the deadline has passed with the condition still
    // unmet.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // True when the step, written as STATE:message, appears anywhere on the road so far.
    bool onRoad(const std::string& step) const {
        const std::vector<std::string> steps = log.stateRoad();
        return std::find(steps.begin(), steps.end(), step) != steps.end();
    }

    // Built after the ReleaseTest base, so the engine it binds to already exists.
    ReportLog log{*engine};
};

class Stops : public StopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, EndTheDownloadWithinASecondAsAStopWithEveryReceivedByteCounted) {
    const StopCase& stop = GetParam();
    const std::string source = patterned(400 * 1024);
    // Handed to the handler by pointer, so the handler's copy and this test share one flag.
    const auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::optional<RawHttpServer> raw;
    // A listener that accepts nothing and whose queue one connection fills: the engine's
    // connects wait for an answer to their first packet.
    std::optional<Poco::Net::ServerSocket> full;
    std::optional<Poco::Net::StreamSocket> filler;
    std::string url;
    // A row with an answer uses the raw server; a null one uses the full listener.
    if (stop.answer) {
        raw.emplace([&stop, source, stopped](RawHttpServer& server, Poco::Net::StreamSocket& connection,
                                             const std::string& request) {
            const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(source.size()));
            stop.answer(connection, source, first, last, *stopped);
            server.holdUntilHungUp(connection);
        });
        url = raw->url("/game.bin");
        // The same plain server behind an https URL, so the client's handshake gets no reply.
        if (stop.https)
            url.replace(0, 4, "https");
    } else {
        full.emplace(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
        filler.emplace(full->address());
        url = "http://" + full->address().toString() + "/game.bin";
    }
    FileInfo& file = addFile("game.bin", source);
    file.setUrl(url);
    engine->startDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->getProgressState() == StateWord::Downloading; },
                          std::chrono::seconds(10)));
    // Plain-http rows wait for all four range requests, one per chunk, before stopping.
    if (raw && !stop.https) {
        ASSERT_TRUE(waitUntil([&] { return raw->requests().size() == 4; }, std::chrono::seconds(10)));
    }
    // Body rows wait until all four chunks have counted their piece: 4 × 1000 = 4000 bytes.
    if (stop.countedPerChunk > 0) {
        ASSERT_TRUE(waitUntil([&] { return file.downloadedBytes == 4 * stop.countedPerChunk; },
                              std::chrono::seconds(10)));
    }
    // Long enough for each attempt to be waiting where the server leaves it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto asked = Clock::now();
    engine->stopDownload();

    // The stop must reach RESUMEREADY:Done. within a second; the road is printed on failure.
    EXPECT_TRUE(waitUntil([&] { return onRoad("RESUMEREADY:Done."); }, std::chrono::seconds(1)))
        << ::testing::PrintToString(log.stateRoad());
    *stopped = true;
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    // No worker may still be writing while the chunks are read.
    engine->waitForWorkToStop();
    const std::vector<std::string> steps = log.stateRoad();
    ASSERT_GE(steps.size(), 2u);
    // The road must end with the stopping step and then Done., with no other state between.
    EXPECT_EQ(steps.end()[-2], "DOWNLOADING:Stopping download please wait...");
    EXPECT_EQ(steps.back(), "RESUMEREADY:Done.");
    std::int64_t counted = 0;
    for (const auto& chunk : file.chunks) {
        if (stop.countedPerChunk >= 0) {
            EXPECT_EQ(chunk->downloaded, stop.countedPerChunk) << "chunk from " << chunk->start;
        }
        // Each chunk's counted span must hold the source's bytes there; with nothing counted both
        // sides are empty.
        EXPECT_EQ(readPart(file.tempFile(), chunk->start, chunk->downloaded),
                  source.substr(static_cast<std::size_t>(chunk->start),
                                static_cast<std::size_t>(chunk->downloaded)));
        counted += chunk->downloaded;
    }
    EXPECT_EQ(file.downloadedBytes, counted);
    // The -1 row only knows that some bytes arrived.
    if (stop.countedPerChunk < 0) {
        EXPECT_GT(counted, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, Stops, ::testing::ValuesIn(stopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Chunk 0 gets a 500 on every attempt and the other chunks a silence. Five requests are the first
// chunk's two attempts plus one for each other chunk. After the stop the road ends in the failure
// message instead of Done., and no further request is made.
TEST_F(StopTest, AChunkThatFailedForGoodBeforeAStopFailsTheFile) {
    const std::string source = patterned(256 * 1024);
    std::atomic<int> failedAttemptsOver{0};
    const RawHttpServer::Answer silent = silentAfterEveryHead(source);
    RawHttpServer raw([&source, &failedAttemptsOver, &silent](RawHttpServer& server,
                                                              Poco::Net::StreamSocket& connection,
                                                              const std::string& request) {
        if (requestedRange(request, static_cast<std::int64_t>(source.size())).first == 0) {
            RawHttpServer::send(connection, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                                            "Connection: close\r\n\r\n");
            // The attempt has taken its outcome by the time it hangs up.
            server.holdUntilHungUp(connection);
            ++failedAttemptsOver;
            return;
        }
        // Every other chunk waits after its head until it hangs up.
        silent(server, connection, request);
    });
    FileInfo& file = addFile("game.bin", source);
    file.setUrl(raw.url("/game.bin"));
    engine->startDownload();
    // The other three chunks may still be connecting when the first has failed twice.
    ASSERT_TRUE(waitUntil([&] { return failedAttemptsOver == 2 && raw.requests().size() == 5; },
                          std::chrono::seconds(10)));

    engine->stopDownload();

    EXPECT_TRUE(waitUntil([&] { return onRoad("RESUMEREADY:Failed downloading game.bin!!."); },
                          std::chrono::seconds(10)))
        << ::testing::PrintToString(log.stateRoad());
    engine->waitForWorkToStop();
    EXPECT_EQ(raw.requests().size(), 5u);
}

// waitForWorkToStop with no STOP first must still end silent attempts within a second, leaving
// ResumeReady with Done. as the last step.
TEST_F(StopTest, TheExitWaitDuringASilenceReturnsWithinASecond) {
    const std::string source = patterned(400 * 1024);
    RawHttpServer raw(silentAfterEveryHead(source));
    FileInfo& file = addFile("game.bin", source);
    file.setUrl(raw.url("/game.bin"));
    engine->startDownload();
    ASSERT_TRUE(waitUntil([&] { return raw.requests().size() == 4; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto asked = Clock::now();
    engine->waitForWorkToStop();

    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(engine->getProgressState(), StateWord::ResumeReady);
    EXPECT_EQ(log.stateRoad().back(), "RESUMEREADY:Done.");
}

} // namespace
} // namespace transfer
