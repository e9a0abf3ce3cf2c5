#include "local_listener.h"
#include "test_ca.h"
#include "transfer_fixture.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>

#include <optional>

namespace transfer {
namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// A server that stays silent for longer than the engine's 10-second time-outs on a chunk's
// first attempt, answers 500 on its second and serves it on the third. Whether the silence
// counts as a failure shows in the outcome: after a failure the 500 is the second one. Attempts
// are told apart by the chunk's last byte, since the bytes before a silence in the body are
// counted and the next attempt asks from after them.
struct StallCase {
    std::string name;
    bool inBody; // else before the status line
    bool result;
    int attemptsPerChunk;
};

void PrintTo(const StallCase& stall, std::ostream* out) {
    *out << stall.name;
}

class Stalls : public ReleaseTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, EndTheAttemptAsTheirPhaseSays) {
    const StallCase& stall = GetParam();
    const std::string source = patterned(100 * 1024);
    const auto attempts = std::make_shared<AttemptCounter>();
    server.setHandler(
        "/game.bin", [stall, source, attempts](HTTPServerRequest& request, HTTPServerResponse& response) {
            const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(source.size()));
            const int attempt = attempts->next(last);
            if (attempt == 1 && !stall.inBody)
                Poco::Thread::sleep(11000);
            if (attempt == 1 && stall.inBody) {
                response.setStatus(HTTPResponse::HTTP_PARTIAL_CONTENT);
                response.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                  "/" + std::to_string(source.size()));
                response.setContentLength64(last - first + 1);
                std::ostream& out = response.send();
                out.write(source.data() + first, 1000);
                out.flush();
                Poco::Thread::sleep(11000);
                return;
            }
            if (attempt <= 2)
                return sendStatus(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            sendPart(response, source, first, last, first);
        });
    FileInfo& file = addFile("game.bin", source);
    placeTarget(file, std::string(source.size(), '\0'));
    engine->running = true;

    EXPECT_EQ(engine->downloadFile(&file), stall.result);

    for (const auto& [last, count] : attempts->counted())
        EXPECT_EQ(count, stall.attemptsPerChunk) << "chunk ending at " << last;
    server.setFile("/game.bin", source);
    EXPECT_TRUE(engine->downloadFile(&file));
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

INSTANTIATE_TEST_SUITE_P(Table, Stalls,
                         ::testing::Values(StallCase{"InTheBodyIsAnInterruption", true, true, 3},
                                           StallCase{"BeforeTheStatusLineIsAFailure", false, false, 2}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

TEST_F(ReleaseTest, AnHttpsLineSlowerThanOneRecordInTheSilenceLimitIsNoSilence) {
    const std::string source = patterned(16000);
    TestCa ca(dir.path(), "ca");
    const TestCa::Issued certificate = ca.issueServer("server", {"IP:127.0.0.1"});
    const ScopedEnv roots("SSL_CERT_FILE", ca.certificatePath());
    // The TLS client context is the process's, made anew with every engine.
    const Ferrymark trusting;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate.keyPath,
                               certificate.certificatePath, "", Poco::Net::Context::VERIFY_NONE);
    // The head and the body go out in a write each, so the body travels as one TLS record of its own.
    LocalListener tls(Poco::Net::SecureServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context),
                      [source](Poco::Net::StreamSocket& connection, const std::atomic<bool>& stopping) {
                          Poco::Net::SecureStreamSocket secure(connection);
                          if (receiveHead(secure, stopping).empty())
                              return;
                          char buffer[4096];
                          const std::string answer =
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-15999/16000\r\n"
                              "Content-Length: 16000\r\nConnection: close\r\n\r\n";
                          secure.sendBytes(answer.data(), static_cast<int>(answer.size()));
                          secure.sendBytes(source.data(), static_cast<int>(source.size()));
                          while (receiveSome(secure, buffer, sizeof buffer, stopping) >= 0) {
                          }
                      });
    // Passes the client's bytes on at once and the server's at 1000 bytes every 0.7 s: the body's
    // record takes about 12 s to arrive.
    const std::uint16_t tlsPort = tls.port();
    LocalListener relay(
        Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
        [tlsPort](Poco::Net::StreamSocket& client, const std::atomic<bool>& stopping) {
            Poco::Net::StreamSocket server(Poco::Net::SocketAddress("127.0.0.1", tlsPort));
            std::thread up([&] {
                char buffer[4096];
                try {
                    for (int n; (n = receiveSome(client, buffer, sizeof buffer, stopping)) >= 0;)
                        if (n > 0)
                            server.sendBytes(buffer, n);
                    server.shutdownSend();
                } catch (const Poco::Exception&) {
                }
            });
            char buffer[1000];
            try {
                for (int n; (n = receiveSome(server, buffer, sizeof buffer, stopping)) >= 0;) {
                    if (n > 0)
                        client.sendBytes(buffer, n);
                    for (int i = 0; i < 35 && !stopping; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                client.shutdownSend();
            } catch (const Poco::Exception&) {
            }
            up.join();
        });
    FileInfo& file = addFile("game.bin", source);
    file.setUrl("https://127.0.0.1:" + std::to_string(relay.port()) + "/game.bin");
    file.chunks.clear();
    file.chunks.push_back(std::make_unique<ChunkInfo>(0, file.size() - 1, 0));
    placeTarget(file, std::string(source.size(), '\0'));
    engine->running = true;

    EXPECT_TRUE(engine->downloadFile(&file));

    EXPECT_EQ(file.downloadedBytes, static_cast<std::int64_t>(source.size()));
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

} // namespace
} // namespace transfer
