/*
 * Exercises Ferrymark's fetchUrl and decryptData against local servers: plain and encrypted
 * bodies, size bounds, redirects, stalled and endless answers, deadlines, certificate checks over
 * HTTPS, and the cut that waitForWorkToStop makes in a running fetch. The engine reads its
 * passphrase from FERRYMARK_DOCUMENT_PASSPHRASE, which ScopedEnv sets before the engine is made.
 * encryptDocument produces ciphertexts with the same passphrase or another. Table-driven cases
 * stream a label with each expectation so a failure names its row.
 */
#include "encrypt_document.h"
#include "ferrymark.h"
#include "local_listener.h"
#include "raw_http_server.h"
#include "scoped_env.h"
#include "silent_server.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_http_server.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Used both for encryptDocument and for the environment variable the engine reads, so the two
// agree.
const std::string passphrase = "documentkey";

// Plaintext whose ciphertext is exactly this many bytes (a multiple of 8).
std::string plaintextFor(std::size_t ciphertextSize) {
    // One byte less than the wanted ciphertext size, so 4095 'p's are meant to give 4096 bytes.
    // The first test asserts each size before relying on it.
    return std::string(ciphertextSize - 1, 'p');
}

// Members are made in declaration order and destroyed in reverse, so the passphrase is set before
// the server and engine exist and is unset only after both are gone.
class FetchUrl : public ::testing::Test {
protected:
    ScopedEnv phrase{"FERRYMARK_DOCUMENT_PASSPHRASE", passphrase};
    TestHttpServer server;
    Ferrymark engine;
};

// 4096 bytes is the bound on an encrypted body. A ciphertext of exactly that size decrypts. One
// stray byte more, or a whole 4104-byte ciphertext, gives an empty result, as do an empty body and
// 12 bytes, which is not a multiple of 8.
TEST_F(FetchUrl, EncryptedBodiesDecryptOnlyWhenTheyFitAndAreWhole) {
    const std::string exact = plaintextFor(4096);
    const std::string ciphertext4096 = encryptDocument(exact, passphrase);
    ASSERT_EQ(ciphertext4096.size(), 4096u);
    const std::string ciphertext4104 = encryptDocument(plaintextFor(4104), passphrase);
    ASSERT_EQ(ciphertext4104.size(), 4104u);
    const std::string small = encryptDocument("[]", passphrase);

    const struct {
        const char* what;
        std::string body;
        std::string expected;
    } table[] = {
        {"exactly 4096 bytes", ciphertext4096, exact},
        {"4097 bytes", ciphertext4096 + "x", ""},
        {"a whole ciphertext beyond 4096 bytes", ciphertext4104, ""},
        {"no bytes", "", ""},
        {"12 bytes", small + "abcd", ""},
        {"a small document", small, "[]"},
    };
    // The same route gets each row's body in turn, so every fetch sees only its own row.
    for (const auto& row : table) {
        server.setBody("/doc", row.body);
        EXPECT_EQ(engine.fetchUrl(server.url("/doc"), true), row.expected) << row.what;
    }
}

// A wrong key may still decrypt to some bytes rather than fail. The test only demands that
// whatever comes back does not parse as JSON.
TEST_F(FetchUrl, AnotherPassphraseGivesNoDocument) {
    const std::string document = R"([{"location":"EU","url":"http://127.0.0.1/m"}])";
    server.setBody("/doc", encryptDocument(document, "anotherkey"));
    const std::string result = engine.fetchUrl(server.url("/doc"), true);
    if (!result.empty()) {
        Poco::JSON::Parser parser;
        EXPECT_THROW(parser.parse(result), Poco::Exception);
    }
}

// A redirect to HTTP is followed and one to a file URL is not. A 404 gives nothing even with a
// body. A connection cut after 3 of 8 bytes gives "abc". 4096 bytes pass and 4097 give nothing.
// Non-HTTP, malformed and refused URLs give nothing.
TEST_F(FetchUrl, PlainAnswersComeWholeAndOnlyFromAFinal200) {
    server.setBody("/ip", "203.0.113.7\n");
    TestHttpServer::Route moved;
    moved.status = 302;
    moved.location = server.url("/ip");
    server.setRoute("/moved", moved);
    TestHttpServer::Route toLocalFile = moved;
    toLocalFile.location = "file:///etc/hostname";
    server.setRoute("/to-file", toLocalFile);
    server.setBody("/missing", "an error page", 404);
    TestHttpServer::Route cut;
    cut.body = "abcdefgh";
    cut.cutAfter = 3;
    server.setRoute("/cut", cut);
    const std::string longest(4096, 'a');
    server.setBody("/longest", longest);
    server.setBody("/too-long", longest + "a");

    const struct {
        std::string url;
        std::string expected;
    } table[] = {
        {server.url("/ip"), "203.0.113.7\n"},
        {server.url("/moved"), "203.0.113.7\n"},
        {server.url("/missing"), ""},
        {server.url("/cut"), "abc"},
        {server.url("/longest"), longest},
        {server.url("/too-long"), ""},
        {server.url("/to-file"), ""},
        {"file:///etc/hostname", ""},
        {"/etc/hostname", ""},
        {"", ""},
        {"ftp://127.0.0.1/ip", ""},
        {"http://[bad", ""},
        {"http://127.0.0.1:1/refused", ""},
    };
    for (const auto& row : table)
        EXPECT_EQ(engine.fetchUrl(row.url, false), row.expected) << row.url;
}

// Closing the window cuts a fetch that waits in the middle of a body; what had arrived is no answer.
TEST_F(FetchUrl, ACutFetchYieldsNothingAndNoFetchFollowsIt) {
    // Shared with the handler, which may still be in its pause when the test body ends.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    // Announces 8 bytes, sends 3 and then holds the connection for up to 10 seconds (1000 pauses
    // of 10 ms). Setting released at the end lets it return early.
    server.setHandler("/stalls",
                      [released](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
                          response.setContentLength(8);
                          response.send() << "abc" << std::flush;
                          for (int i = 0; i < 1000 && !*released; ++i)
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      });
    server.setBody("/ip", "203.0.113.7");
    auto fetched =
        std::async(std::launch::async, [&] { return engine.fetchUrl(server.url("/stalls"), false); });
    // Waits until the request reaches the server, then 100 ms more, so the fetch is inside the
    // body read when the cut comes.
    while (server.requests("/stalls").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // This call is the cut. The stalled fetch must return nothing within a second, and the engine
    // must make no new request afterwards, as the empty request list of /ip shows.
    engine.waitForWorkToStop();

    EXPECT_EQ(fetched.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(fetched.get(), "");
    EXPECT_EQ(engine.fetchUrl(server.url("/ip"), false), "");
    EXPECT_TRUE(server.requests("/ip").empty());
    *released = true;
}

// A server that sends an answer of 200 without end: the fetch reads no further than its bound and
// hangs up, long before its deadline and long before the server has sent what an unbounded read
// would take in.
TEST_F(FetchUrl, AnAnswerWithoutEndIsNoAnswer) {
    // 256 MiB is far more than a fetch may take in. Staying below it shows the client stopped
    // reading at its bound before the server ran out.
    constexpr std::int64_t plenty = 256 * 1024 * 1024;
    std::atomic<std::int64_t> sent{0};
    RawHttpServer endless([&sent](RawHttpServer&, Poco::Net::StreamSocket& connection, const std::string&) {
        RawHttpServer::send(connection, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string piece(64 * 1024, '7');
        // send fails once the client has hung up, which ends the loop early.
        while (sent < plenty && RawHttpServer::send(connection, piece))
            sent += static_cast<std::int64_t>(piece.size());
    });
    // Longer than the test may last: only the bound can end these fetches.
    engine.fetchTimeLimit = std::chrono::minutes(10);
    // Both the plain and the encrypted path must keep the bound. sent is reset so each round
    // measures its own fetch.
    for (const bool encrypted : {false, true}) {
        sent = 0;
        EXPECT_EQ(engine.fetchUrl(endless.url("/ip"), encrypted), "") << encrypted;
        EXPECT_LT(sent.load(), plenty) << encrypted;
    }
}

// Servers that answer, or seem to, too slowly for the whole fetch to end by its deadline, though
// no single wait is long: each fetch ends at its deadline with no answer, and the next fetch has
// a deadline of its own.
TEST_F(FetchUrl, AFetchEndsAtItsDeadline) {
    // Sends one byte every 200 ms and stops when a send fails. No single wait is long, but the
    // 5000-byte rows take about 1000 s in all, far past 500 ms.
    const auto trickle = [](const std::string& bytes) {
        return [bytes](RawHttpServer&, Poco::Net::StreamSocket& connection, const std::string&) {
            for (const char byte : bytes) {
                if (!RawHttpServer::send(connection, std::string(1, byte)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        };
    };
    RawHttpServer slowBody(
        trickle("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b')));
    RawHttpServer slowHead(trickle("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(5000, 'h') + "\r\n\r\nbody"));
    SilentServer silent;
    FullListener unaccepting;
    // Six redirects of 200 ms each before the answer.
    for (int hop = 0; hop < 6; ++hop) {
        // Each hop waits 200 ms, then answers 302 to the next. Six hops take 1.2 s: past the 500
        // ms deadline, but well within 10 s, which the final fetch of /hop0 checks.
        TestHttpServer::Route redirect;
        redirect.status = 302;
        redirect.location = server.url("/hop" + std::to_string(hop + 1));
        redirect.delayMs = 200;
        server.setRoute("/hop" + std::to_string(hop), redirect);
    }
    server.setBody("/hop6", "answer");
    server.setBody("/ip", "203.0.113.7");

    const struct {
        const char* what;
        std::string url;
    } table[] = {
        {"a body of a byte at a time", slowBody.url("/ip")},
        {"a head of a byte at a time", slowHead.url("/ip")},
        {"redirects that add up", server.url("/hop0")},
        {"a server that never answers", silent.url("/ip")},
        {"a TLS handshake that never ends", silent.url("/ip", "https")},
        {"a connection that is never made", unaccepting.url("/ip")},
    };
    // Each failing fetch runs with a 500 ms deadline. A fetch of /ip with 10 s right after it
    // shows that the deadline belonged to that fetch and left nothing to hinder the next.
    for (const auto& row : table) {
        engine.fetchTimeLimit = std::chrono::milliseconds(500);
        EXPECT_EQ(engine.fetchUrl(row.url, false), "") << row.what;
        engine.fetchTimeLimit = std::chrono::seconds(10);
        EXPECT_EQ(engine.fetchUrl(server.url("/ip"), false), "203.0.113.7") << "after " << row.what;
    }
    EXPECT_EQ(engine.fetchUrl(server.url("/hop0"), false), "answer");
}

TEST(FetchUrlOverHttps, TrustsOnlyAVerifiedServerForItsAddress) {
    TempDir folder;
    const TestCa trusted(folder.path(), "trusted");
    const TestCa stranger(folder.path(), "stranger");
    ScopedEnv roots("SSL_CERT_FILE", trusted.certificatePath());
    Ferrymark engine;

    const struct {
        const char* what;
        TestCa::Issued certificate;
        std::string expected;
    } table[] = {
        {"a certificate for 127.0.0.1", trusted.issueServer("good", {"IP:127.0.0.1"}), "answer"},
        {"an untrusted issuer", stranger.issueServer("untrusted", {"IP:127.0.0.1"}), ""},
        {"another host name", trusted.issueServer("elsewhere", {"DNS:elsewhere.example"}), ""},
    };
    for (const auto& row : table) {
        // A new server for each row, started with that row's certificate and key.
        TestHttpServer server(row.certificate.certificatePath, row.certificate.keyPath);
        server.setBody("/answer", "answer");
        EXPECT_EQ(engine.fetchUrl(server.url("/answer"), false), row.expected) << row.what;
    }
}

// Once on HTTPS, a fetch never goes where anyone on the line could answer in the verified
// server's place.
TEST(FetchUrlOverHttps, RedirectsNeverLeadFromHttpsToPlainHttp) {
    TempDir folder;
    const TestCa ca(folder.path(), "trusted");
    ScopedEnv roots("SSL_CERT_FILE", ca.certificatePath());
    Ferrymark engine;
    const TestCa::Issued certificate = ca.issueServer("local", {"IP:127.0.0.1"});
    TestHttpServer secure(certificate.certificatePath, certificate.keyPath);
    TestHttpServer otherSecure(certificate.certificatePath, certificate.keyPath);
    TestHttpServer plain;
    plain.setBody("/doc", "over plain HTTP");
    otherSecure.setBody("/doc", "over HTTPS");
    secure.setRedirect("/to-plain", plain.url("/doc"));
    secure.setRedirect("/to-secure", otherSecure.url("/doc"));
    plain.setRedirect("/to-secure", secure.url("/to-secure"));
    plain.setRedirect("/back-to-plain", secure.url("/to-plain"));

    const struct {
        std::string url;
        std::string expected;
    } table[] = {
        {secure.url("/to-plain"), ""},
        {secure.url("/to-secure"), "over HTTPS"},
        {plain.url("/to-secure"), "over HTTPS"},
        {plain.url("/back-to-plain"), ""},
    };
    for (const auto& row : table)
        EXPECT_EQ(engine.fetchUrl(row.url, false), row.expected) << row.url;
    // Plain /doc is never requested, and otherSecure's /doc is requested exactly twice, once for
    // each chain that reached it.
    EXPECT_TRUE(plain.requests("/doc").empty());
    EXPECT_EQ(otherSecure.requests("/doc").size(), 2u);
}

// Keeps opening socket pairs, as other parts of a process open files and sockets, each held for a
// moment among a few others, and counts each look at one that something else has shut down.
class Bystander {
public:
    Bystander() : worker([this] { openAndWatch(); }) {}
    ~Bystander() {
        done = true;
        worker.join();
    }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    // Nothing is ever written to the pairs, so each count means one end was shut down from
    // outside.
    int shutDown() const { return reached; }

private:
    void openAndWatch() {
        std::deque<std::array<pollfd, 2>> held;
        // Keeps looping after done until every held pair is closed, so no descriptor outlives the
        // bystander.
        while (!done || !held.empty()) {
            int pair[2];
            if (!done && ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0)
                // A shutdown of either end makes both readable: one at its end, one at its peer's.
                held.push_back(
                    {pollfd{pair[0], POLLIN | POLLRDHUP, 0}, pollfd{pair[1], POLLIN | POLLRDHUP, 0}});
            // The pause lets numbers freed by the fetches be taken up while pairs are still held.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            for (auto& ends : held)
                if (::poll(ends.data(), 2, 0) != 0)
                    ++reached;
            // At most nine pairs stay open: above eight the oldest is closed, and once done is set
            // one pair goes on each pass.
            if (held.size() > 8 || done) {
                ::close(held.front()[0].fd);
                ::close(held.front()[1].fd);
                held.pop_front();
            }
        }
    }

    std::atomic<bool> done{false};
    std::atomic<int> reached{0};
    // Declared last, so done and reached are initialised before the thread starts reading them.
    std::thread worker;
};

// Closing the window at random moments of fetches that fail by themselves, while the descriptor
// numbers that the fetches give up go to other sockets of the process: the cut reaches none of
// them.
TEST(FetchUrlCut, NeverReachesASocketThatTheFetchHasGivenUp) {
    // The cut made by waitForWorkToStop must not shut down a descriptor the fetch has already
    // given up. The bystander keeps taking up freed numbers, and its count must stay zero.
    TempDir folder;
    const TestCa trusted(folder.path(), "trusted");
    const TestCa stranger(folder.path(), "stranger");
    ScopedEnv roots("SSL_CERT_FILE", trusted.certificatePath());
    // Each connection stays on a thread of its own from the handshake, which the client refuses,
    // to its end.
    const auto tlsServer = [](const TestCa::Issued& certificate) {
        // VERIFY_NONE: the server asks for no client certificate. Failure in each row comes from
        // the client's own checks.
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate.keyPath,
                                   certificate.certificatePath, "", Poco::Net::Context::VERIFY_NONE);
        return std::make_unique<LocalListener>(
            Poco::Net::SecureServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context),
            [](Poco::Net::StreamSocket& connection, const std::atomic<bool>& stopping) {
                Poco::Net::SecureStreamSocket secure(connection);
                receiveHead(secure, stopping);
            });
    };
    const auto untrustedIssuer = tlsServer(stranger.issueServer("untrusted", {"IP:127.0.0.1"}));
    const auto anotherHost = tlsServer(trusted.issueServer("elsewhere", {"DNS:elsewhere.example"}));
    // The handler returns without writing, so the request never gets an answer.
    RawHttpServer noAnswer([](RawHttpServer&, Poco::Net::StreamSocket&, const std::string&) {});
    const struct {
        const char* what;
        std::string url;
    } failures[] = {
        {"a TLS start with an untrusted certificate",
         "https://127.0.0.1:" + std::to_string(untrustedIssuer->port()) + "/"},
        {"a TLS start with another host's certificate",
         "https://127.0.0.1:" + std::to_string(anotherHost->port()) + "/"},
        {"a request without an answer", noAnswer.url("/")},
        {"a refused connection", "http://127.0.0.1:1/"},
    };

    Bystander bystander;
    // A fixed seed makes the cut moments the same on every run.
    std::mt19937 random(20240522);
    for (const auto& failure : failures) {
        // How long the fetch takes when nothing cuts it; the cuts fall within that time.
        const Ferrymark uncut;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(uncut.fetchUrl(failure.url, false), "") << failure.what;
        const auto lasted =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        // Cut moments fall anywhere from 0 to the uncut duration in microseconds, so 40 rounds
        // land at different stages of each failing fetch.
        std::uniform_int_distribution<long long> moment(0, lasted.count());
        for (int round = 0; round < 40; ++round) {
            // A fresh engine for each round, since after waitForWorkToStop an engine makes no
            // further fetches, as the stall test shows.
            Ferrymark engine;
            auto fetched =
                std::async(std::launch::async, [&] { return engine.fetchUrl(failure.url, false); });
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            engine.waitForWorkToStop();
            EXPECT_EQ(fetched.get(), "") << failure.what;
        }
    }
    // Checked once, after every round, since the bystander watches throughout.
    EXPECT_EQ(bystander.shutDown(), 0);
}

// decryptData throws Poco::Exception on each of these rows. They are: empty input, 12 bytes (not a
// multiple of 8), a valid ciphertext cut to its first 8 bytes, and a ciphertext made with another
// passphrase.
TEST(DecryptData, RaisesOnCiphertextThatDoesNotDecrypt) {
    ScopedEnv phrase("FERRYMARK_DOCUMENT_PASSPHRASE", passphrase);
    const Ferrymark engine;
    const std::string valid = encryptDocument("{\"a\":1,\"b\":22}", passphrase);
    EXPECT_EQ(engine.decryptData(valid.data(), static_cast<std::int64_t>(valid.size())),
              "{\"a\":1,\"b\":22}");

    const std::string badPadding = encryptDocument("{\"a\":1}", "anotherkey");
    const struct {
        const char* what;
        std::string data;
    } table[] = {
        {"empty", ""},
        {"not a multiple of 8", valid.substr(0, 12)},
        {"truncated to whole blocks", valid.substr(0, 8)},
        {"another pass phrase", badPadding},
    };
    for (const auto& row : table)
        EXPECT_THROW(engine.decryptData(row.data.data(), static_cast<std::int64_t>(row.data.size())),
                     Poco::Exception)
            << row.what;
}

} // namespace
