/*
 * Tests the engine's downloadFile against local HTTP and HTTPS servers: which byte ranges it asks
 * for, when it saves the resume document, when received bytes are written and counted, which TLS
 * certificates and response heads it accepts, and how it handles server faults, failing writes and
 * bad URLs. Every fixture derives from ChunkTransfer and so from ReleaseTest, whose inherited
 * server, engine, watch and dir members the tests use. A test places the target file, calls
 * downloadFile, then checks the requests the server logged, the counts kept per chunk, file and
 * engine, and the target's digest. Most cases are table rows of value-parameterized tests, each
 * named by a generator lambda.
 */
#include "local_listener.h"
#include "raw_http_server.h"
#include "test_ca.h"
#include "transfer_fixture.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <functional>
#include <optional>
#include <sstream>

namespace transfer {
namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Base fixture for every test here; each test starts with the engine's running flag set.
class ChunkTransfer : public ReleaseTest {
protected:
    ChunkTransfer() { engine->running = true; }

    // A file whose target file is allocated (zeros) and whose chunks are all pending.
    FileInfo& allocatedFile(const std::string& content) {
        // The target holds content.size() zero bytes, so any byte a test later finds unchanged was
        // never written by the transfer.
        FileInfo& file = addFile("game.bin", content);
        placeTarget(file, std::string(content.size(), '\0'));
        return file;
    }

    // Requests may arrive over several connections in any order, so the Range headers are sorted
    // as text before being compared with a table row's list, which must be sorted the same way.
    std::vector<std::string> ranges() const {
        std::vector<std::string> result;
        for (const TestHttpServer::Request& request : server.requests())
            result.push_back(request.range);
        std::sort(result.begin(), result.end());
        return result;
    }
};

// One row of FreshFileRanges: a file size and the Range headers its fresh download must send.
struct RangeCase {
    std::size_t size;
    std::vector<std::string> ranges; // sorted as text
};

// Lets gtest print a row in failure messages as its size instead of raw bytes.
void PrintTo(const RangeCase& range, std::ostream* out) {
    *out << range.size << " bytes";
}

class FreshFileRanges : public ChunkTransfer, public ::testing::WithParamInterface<RangeCase> {};

// A fresh file asks for each chunk once, each by GET with "Connection: Close", ends with the
// source's bytes, counts them in the file and the engine, and saves once.
TEST_P(FreshFileRanges, AsksEachChunkOnceOverItsOwnConnection) {
    const std::string source = patterned(GetParam().size);
    server.setFile("/game.bin", source);
    FileInfo& file = allocatedFile(source);

    EXPECT_TRUE(engine->downloadFile(&file));

    EXPECT_EQ(ranges(), GetParam().ranges);
    for (const TestHttpServer::Request& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, server.url("/game.bin"));
        EXPECT_EQ(request.connection, "Close");
    }
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
    EXPECT_EQ(file.downloadedBytes, static_cast<std::int64_t>(source.size()));
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, source.size());
    EXPECT_EQ(watch.saves(), 1);
}

// Expected ranges for 100 bytes are four chunks of 26, 26, 26 and 23 asked bytes; the last asks up
// to 100, one past the last index 99. With 1 to 3 bytes, each byte is a chunk of its own.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FreshFileRanges,
    ::testing::Values(RangeCase{100, {"bytes=0-25", "bytes=26-51", "bytes=52-77", "bytes=78-100"}},
                      RangeCase{1, {"bytes=0-0"}}, RangeCase{2, {"bytes=0-0", "bytes=1-1"}},
                      RangeCase{3, {"bytes=0-0", "bytes=1-1", "bytes=2-2"}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
        return "Bytes" + std::to_string(info.param.size);
    });

// Every chunk is marked complete, then one byte of chunk 2 (52-77) is taken back, so only that
// byte is pending.
TEST_F(ChunkTransfer, AChunkOneByteShortAsksForExactlyThatByte) {
    const std::string source = patterned(100);
    server.setFile("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);
    std::string target(source.size(), '\0');
    for (std::size_t i = 0; i < file.chunks.size(); ++i)
        completeChunk(file, i, target, source);
    // Byte 77 is chunk 2's last; zeroing it in the target makes the final digest prove the engine
    // wrote it again.
    target[77] = '\0';
    // The chunk, the file and the engine total each lose that byte, so all three counts agree
    // before the transfer.
    file.chunks[2]->downloaded -= 1;
    file.addDownloadedBytes(-1);
    engine->downloadInfo.updateDownloadedBytes();
    placeTarget(file, target);

    EXPECT_TRUE(engine->downloadFile(&file));

    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=77-77"});
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, 100u);
}

// A file whose chunks are all complete and an empty file both finish without a request, and each
// call still saves once.
TEST_F(ChunkTransfer, NothingPendingMakesNoRequestAndSavesOnce) {
    const std::string source = patterned(100);
    FileInfo& complete = addFile("complete.bin", source);
    std::string target(source.size(), '\0');
    for (std::size_t i = 0; i < complete.chunks.size(); ++i)
        completeChunk(complete, i, target, source);
    placeTarget(complete, target);
    FileInfo& empty = addFile("empty.bin", "");
    placeTarget(empty, "");

    EXPECT_TRUE(engine->downloadFile(&complete));
    EXPECT_EQ(watch.saves(), 1);
    EXPECT_TRUE(engine->downloadFile(&empty));
    EXPECT_EQ(watch.saves(), 2);
    EXPECT_TRUE(server.requests().empty());
}

// One AttemptSaves row: a source of blocks times 1024 bytes and the save count expected for its
// download.
struct SaveCase {
    int blocks;
    int saves; // including the one after the file
};

void PrintTo(const SaveCase& save, std::ostream* out) {
    *out << save.blocks << " blocks";
}

// One chunk, served in 64 KiB pieces far enough apart that every save asked for is written
// on its own.
class OneChunkTransfer : public ChunkTransfer {
protected:
    // Serves the file in 64 KiB pieces and replaces its chunks with one chunk over bytes 0 to
    // size-1, so the whole file comes in one request and one attempt.
    FileInfo& oneChunkFile(const std::string& source) {
        server.setHandler("/game.bin", [source](HTTPServerRequest& request, HTTPServerResponse& response) {
            trickle(request, response, source, 64 * 1024, 20);
        });
        FileInfo& file = allocatedFile(source);
        file.chunks.clear();
        file.chunks.push_back(std::make_unique<ChunkInfo>(0, file.size() - 1, 0));
        return file;
    }
};

class AttemptSaves : public OneChunkTransfer, public ::testing::WithParamInterface<SaveCase> {};

// With 1024-byte blocks, saves fall after block 513, 1025, 1537 and so on, plus the one after the
// file; none is added when the attempt ends.
TEST_P(AttemptSaves, SaveAfterBlock513AndEvery512MoreNeverAtTheEnd) {
    const std::string source = patterned(static_cast<std::size_t>(GetParam().blocks) * 1024);
    FileInfo& file = oneChunkFile(source);

    EXPECT_TRUE(engine->downloadFile(&file));

    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(watch.saves(), GetParam().saves);
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

// Traced: 512 blocks give only the final save (1); 513 and 1024 add the save after block 513 (2);
// 1025 and 1100 add the one after block 1025 as well (3).
INSTANTIATE_TEST_SUITE_P(Blocks, AttemptSaves,
                         ::testing::Values(SaveCase{512, 1}, SaveCase{513, 2}, SaveCase{1024, 2},
                                           SaveCase{1025, 3}, SaveCase{1100, 3}),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                             return "Blocks" + std::to_string(info.param.blocks);
                         });

// A save on the way that fails ends the attempt and makes downloadFile throw, yet the bytes
// already received stay written and counted.
TEST_F(OneChunkTransfer, ASaveThatFailsFailsTheAttemptAndTheTransfer) {
    const std::string source = patterned(1100 * 1024);
    FileInfo& file = oneChunkFile(source);
    // Removing the resume folder with everything in it makes the saves that follow fail.
    Poco::File(resumeFolder).remove(true);

    EXPECT_ANY_THROW(engine->downloadFile(&file));

    // The failed save ends the first attempt after block 1025; the retry fetches the rest.
    const std::vector<TestHttpServer::Request> requests = server.requests();
    // The retry asks from byte 1025 * 1024 = 1049600 to byte 1126399, the last of the 1126400-byte
    // source.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range,
              "bytes=" + std::to_string(1025 * 1024) + "-" + std::to_string(source.size() - 1));
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, source.size());
}

enum class Scheme { Http, Https };

class Silence : public OneChunkTransfer, public ::testing::WithParamInterface<Scheme> {};

// A pause between the two 64 KiB pieces must not hold back the first one: it has to be on the disk
// and counted within a second, over HTTP and HTTPS alike.
TEST_P(Silence, BytesBeforeItAreWrittenAndCountedWithinMoments) {
    const std::string source = patterned(128 * 1024);
    FileInfo& file = oneChunkFile(source);
    const auto twoPieces = [source](HTTPServerRequest& request, HTTPServerResponse& response) {
        trickle(request, response, source, 64 * 1024, 1500);
    };
    server.setHandler("/game.bin", twoPieces);
    // Built only for HTTPS, but held in optionals so the CA, the environment override and the TLS
    // server live until the test ends.
    std::optional<TestCa> ca;
    std::optional<ScopedEnv> roots;
    std::optional<TestHttpServer> tls;
    if (GetParam() == Scheme::Https) {
        ca.emplace(dir.path(), "ca");
        const TestCa::Issued certificate = ca->issueServer("server", {"IP:127.0.0.1"});
        // The override comes before the Ferrymark below is built, so the client context made with
        // that engine takes this CA as its root.
        roots.emplace("SSL_CERT_FILE", ca->certificatePath());
        // The TLS client context is the process's, made anew with every engine.
        const Ferrymark trusting;
        tls.emplace(certificate.certificatePath, certificate.keyPath);
        tls->setHandler("/game.bin", twoPieces);
        file.setUrl(tls->url("/game.bin"));
    }
    std::atomic<bool> result{false};
    // The transfer runs on its own thread so that this thread can look at the file while the
    // second piece is still held back.
    std::thread transfer([&] { result = engine->downloadFile(&file); });

    // Polls every 5 ms for at most one second until the first piece is counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (file.downloadedBytes < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before the join, while the second piece is still pending; the assertions after the
    // join check these snapshots.
    const std::int64_t counted = file.downloadedBytes;
    const std::string held = readPart(file.tempFile(), 0, 64 * 1024);

    // Joined before any assertion, so the thread never outlives the file and the result it writes
    // to.
    transfer.join();
    EXPECT_EQ(counted, 64 * 1024) << "the first piece waited for the second";
    EXPECT_EQ(digest(held), digest(source.substr(0, 64 * 1024)));
    EXPECT_TRUE(result);
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

INSTANTIATE_TEST_SUITE_P(Schemes, Silence, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const ::testing::TestParamInfo<Scheme>& info) {
                             return info.param == Scheme::Http ? "Http" : "Https";
                         });

// One Certificates row: whether the server's CA is trusted and the name its certificate carries.
struct CertificateCase {
    std::string name;
    bool trusted;                // the server's CA is among the roots
    std::string alternativeName; // the name its certificate is issued for
    bool accepted;
};

void PrintTo(const CertificateCase& certificate, std::ostream* out) {
    *out << certificate.name;
}

class Certificates : public ChunkTransfer, public ::testing::WithParamInterface<CertificateCase> {};

// Each attempt makes its TLS connection itself; the server's certificate is checked all the same.
TEST_P(Certificates, ThatFailTheCheckFailTheFileWithoutAByte) {
    const std::string source = patterned(100);
    TestCa ca(dir.path(), "ca");
    const TestCa::Issued certificate = ca.issueServer("server", {GetParam().alternativeName});
    // A second CA whose certificate stands as the only root in the untrusted row, so the server's
    // chain does not reach it.
    TestCa other(dir.path(), "other");
    const ScopedEnv roots("SSL_CERT_FILE",
                          GetParam().trusted ? ca.certificatePath() : other.certificatePath());
    // The TLS client context is the process's, made anew with every engine.
    const Ferrymark trusting;
    // The server context asks no certificate of the client (VERIFY_NONE); only the client's check
    // of the server is under test.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate.keyPath,
                               certificate.certificatePath, "", Poco::Net::Context::VERIFY_NONE);
    // Each connection on one thread of its own from the handshake to its end: a handshake that the
    // client refuses ends the connection at once.
    LocalListener tls(
        Poco::Net::SecureServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context),
        [&source](Poco::Net::StreamSocket& connection, const std::atomic<bool>& stopping) {
            Poco::Net::SecureStreamSocket secure(connection);
            // With no request head, the handler ends without answering.
            const std::string head = receiveHead(secure, stopping);
            if (head.empty())
                return;
            char buffer[4096];
            // The answer is a 206 with exactly the asked bytes, a matching Content-Range and
            // Content-Length, and "Connection: close".
            const auto [first, last] = requestedRange(head, static_cast<std::int64_t>(source.size()));
            const std::string answer =
                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(last) + "/" + std::to_string(source.size()) +
                "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n" +
                source.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
            secure.sendBytes(answer.data(), static_cast<int>(answer.size()));
            // Reads and drops whatever comes until receiveSome returns a negative value, so the
            // connection stays open until the client ends it or the listener stops.
            while (receiveSome(secure, buffer, sizeof buffer, stopping) >= 0) {
            }
        });
    FileInfo& file = allocatedFile(source);
    file.setUrl("https://127.0.0.1:" + std::to_string(tls.port()) + "/game.bin");

    EXPECT_EQ(engine->downloadFile(&file),
              GetParam().trusted && GetParam().alternativeName == "IP:127.0.0.1");

    // A rejected certificate must leave the target as it was placed, all zeros, with nothing
    // counted.
    if (!GetParam().trusted || GetParam().alternativeName != "IP:127.0.0.1") {
        EXPECT_EQ(file.downloadedBytes, 0);
        EXPECT_EQ(readPart(file.tempFile()), std::string(source.size(), '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Certificates,
    ::testing::Values(CertificateCase{"Trusted", true, "IP:127.0.0.1", true},
                      CertificateCase{"FromAnUntrustedAuthority", false, "IP:127.0.0.1", false},
                      CertificateCase{"ForAnotherName", true, "DNS:elsewhere.invalid", false}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

// A server that misbehaves in one way. It learns how often each range start was asked for.
struct FaultCase {
    // The row's name, also used as the generated test name.
    std::string name;
    std::function<void(HTTPServerRequest&, HTTPServerResponse&, const std::string& content, int attempt)>
        answer;
    // What downloadFile must return while the fault lasts.
    bool result;
    // Requests per pending chunk; 0 when it depends on the chunk's size.
    int attemptsPerChunk;
    std::vector<std::size_t> pending; // the other chunks are received before the transfer
};

// The head announces the whole asked range, but the body stops after 3000 bytes, so each attempt
// gets at most 3000 bytes.
void cutAfter3000(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int) {
    const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
    sendPart(response, content, first, last, first, 3000);
}

// Each row answers every request with one fault; attempt counts from 1 per range start, which
// ServerErrorOnce relies on to fail only its first request for a chunk.
const FaultCase faultCases[] = {
    {"CutMidBody", cutAfter3000, true, 0, {0, 1, 2, 3}},
    {"HeadWithoutBody",
     [](HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int) {
         const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
         sendPart(response, content, first, last, first, 0);
     },
     false,
     2,
     {0, 1, 2, 3}},
    {"WholeFileWith200",
     [](HTTPServerRequest&, HTTPServerResponse& response, const std::string& content, int) {
         // No status is set, so the whole file goes out with the default 200 instead of a 206.
         response.setContentLength64(static_cast<std::int64_t>(content.size()));
         response.send().write(content.data(), static_cast<std::streamsize>(content.size()));
     },
     false,
     2,
     {0, 1, 2, 3}},
    {"RangeNotSatisfiable",
     [](HTTPServerRequest&, HTTPServerResponse& response, const std::string&, int) {
         sendStatus(response, HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
     },
     false,
     2,
     {0, 1, 2, 3}},
    {"ServerErrorOnce",
     [](HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int attempt) {
         if (attempt == 1)
             return sendStatus(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
         const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
         sendPart(response, content, first, last, first);
     },
     true,
     2,
     {0, 1, 2, 3}},
    {"ServerErrorTwice",
     [](HTTPServerRequest&, HTTPServerResponse& response, const std::string&, int) {
         sendStatus(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
     },
     false,
     2,
     {0, 1, 2, 3}},
    {"PartFromTheWrongByte",
     [](HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int) {
         const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
         // Head and body both start one byte after the asked first, so the answer is consistent in
         // itself but not with the request.
         sendPart(response, content, first + 1, last, first + 1);
     },
     false,
     2,
     {0, 1, 2, 3}},
    {"ChunkedBody",
     [](HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int) {
         const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
         response.setStatus(HTTPResponse::HTTP_PARTIAL_CONTENT);
         response.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                           std::to_string(content.size()));
         // A 206 whose body comes in chunked transfer encoding, with no Content-Length; it is
         // accepted with one request per chunk.
         response.setChunkedTransferEncoding(true);
         response.send().write(content.data() + first, static_cast<std::streamsize>(last - first + 1));
     },
     true,
     1,
     {0, 1, 2, 3}},
    {"MoreBytesThanAsked",
     [](HTTPServerRequest& request, HTTPServerResponse& response, const std::string& content, int) {
         const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
         // The asked range is followed by 5000 extra bytes; only chunks 0 and 3 are pending in
         // this row.
         sendPart(response, content, first, last, first, -1, std::string(5000, '\x7f'));
     },
     true,
     1,
     {0, 3}},
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class ServerFaults : public ChunkTransfer, public ::testing::WithParamInterface<FaultCase> {};

// After the fault, plain serving and a second downloadFile must complete the file with the
// source's bytes, whatever state the fault left behind.
TEST_P(ServerFaults, EndWithEveryByteAsTheSource) {
    const FaultCase& fault = GetParam();
    const std::string source = patterned(300 * 1024);
    const auto attempts = std::make_shared<AttemptCounter>();
    server.setHandler("/game.bin", [fault, source, attempts](HTTPServerRequest& request,
                                                             HTTPServerResponse& response) {
        // Attempts are counted per range start, so each retry of the same chunk counts up, while a
        // retry that resumes from a later byte starts again at 1.
        const std::int64_t first = requestedRange(request, static_cast<std::int64_t>(source.size())).first;
        fault.answer(request, response, source, attempts->next(first));
    });
    FileInfo& file = addFile("game.bin", source);
    std::string target(source.size(), '\0');
    for (std::size_t i = 0; i < file.chunks.size(); ++i)
        if (std::find(fault.pending.begin(), fault.pending.end(), i) == fault.pending.end())
            completeChunk(file, i, target, source);
    placeTarget(file, target);

    EXPECT_EQ(engine->downloadFile(&file), fault.result);

    for (std::size_t i : fault.pending) {
        const ChunkInfo& chunk = *file.chunks[i];
        std::size_t asked = 0;
        for (const TestHttpServer::Request& request : server.requests())
            asked += Poco::startsWith(request.range, "bytes=" + std::to_string(chunk.start) + "-") ? 1 : 0;
        if (fault.attemptsPerChunk > 0) {
            EXPECT_EQ(asked, static_cast<std::size_t>(fault.attemptsPerChunk)) << "chunk " << i;
        }
        if (fault.result) {
            EXPECT_TRUE(file.isChunkComplete(chunk)) << "chunk " << i;
        }
    }
    if (fault.attemptsPerChunk == 0) {
        // Each attempt asks from where the one before it stopped.
        std::int64_t expected = 0;
        // Each CutMidBody request brings 3000 bytes, so a chunk of n bytes takes (n + 2999) / 3000
        // requests; for example, 7000 bytes take 3 (3000, 3000, 1000).
        for (std::size_t i : fault.pending)
            expected += (file.chunkByteCount(*file.chunks[i]) + 2999) / 3000;
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(expected));
    }
    // Whatever the fault, the engine's total must equal the file's own count.
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, static_cast<std::uint64_t>(file.downloadedBytes.load()));

    server.setFile("/game.bin", source);
    EXPECT_TRUE(engine->downloadFile(&file));
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, source.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ServerFaults, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A head written byte for byte, for the asked [first, last] of a file of size bytes; the body
// that follows it is always the asked bytes, so a head taken for good would write them.
struct HeadCase {
    // One Heads row; head builds the header lines for the range [first, last] of a file of size
    // bytes.
    std::string name;
    std::function<std::string(std::int64_t first, std::int64_t last, std::int64_t size)> head;
    bool accepted;
};

void PrintTo(const HeadCase& head, std::ostream* out) {
    *out << head.name;
}

// Builds a well-formed Content-Range line, for example "Content-Range: bytes 0-25/100".
std::string contentRange(std::int64_t first, std::int64_t last, std::int64_t size) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size) + "\r\n";
}

// Takes text so that rows can send lengths that are negative or not numbers.
std::string contentLength(const std::string& length) {
    return "Content-Length: " + length + "\r\n";
}

std::string contentLength(std::int64_t length) {
    return contentLength(std::to_string(length));
}

// In the two rows with a changed range end, Content-Length matches the changed range, so only the
// difference from the asked range is wrong.
const HeadCase headCases[] = {
    {"NegativeLength",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength("-1");
     },
     false},
    {"NonNumericLength",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength("2x");
     },
     false},
    {"LengthLargerThanAsked",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength(last - first + 2);
     },
     false},
    {"LengthSmallerThanAsked",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength(last - first);
     },
     false},
    {"TwoDifferentLengths",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength(last - first + 1) +
                contentLength(last - first + 2);
     },
     false},
    {"RangeFromAnotherFirst",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first + 1, last, size) + contentLength(last - first);
     },
     false},
    {"RangeToAnotherLast",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last - 1, size) + contentLength(last - first);
     },
     false},
    {"RangeWithoutItsUnit",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return "Content-Range: " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n" + contentLength(last - first + 1);
     },
     false},
    {"NoRange",
     [](std::int64_t first, std::int64_t last, std::int64_t) { return contentLength(last - first + 1); },
     false},
    {"ChunkedBesideALength",
     [](std::int64_t first, std::int64_t last, std::int64_t size) {
         return contentRange(first, last, size) + contentLength(last - first + 1) +
                "Transfer-Encoding: chunked\r\n";
     },
     false},
    {"NoLength",
     [](std::int64_t first, std::int64_t last, std::int64_t size) { return contentRange(first, last, size); },
     true},
    {"UnknownSize",
     [](std::int64_t first, std::int64_t last, std::int64_t) {
         return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*\r\n" +
                contentLength(last - first + 1);
     },
     true},
};

class Heads : public ChunkTransfer, public ::testing::WithParamInterface<HeadCase> {};

// Uses a raw server so that each head goes out exactly as written, including repeated or malformed
// headers.
TEST_P(Heads, AreHeldAgainstTheAskedRangeBeforeAByteIsWritten) {
    const HeadCase& head = GetParam();
    const std::string source = patterned(100);
    const auto answer = [&head, source](RawHttpServer&, Poco::Net::StreamSocket& connection,
                                        const std::string& request) {
        // The last chunk asks for one byte past the end; its bytes end at the file's last.
        const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(source.size()));
        const std::string bytes =
            source.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        // The size given is always 100, the source's length.
        const std::string named = head.head(first, last, 100);
        std::ostringstream chunk;
        // A chunked body is one chunk, its size in hex (26 bytes become "1a"), followed by the
        // zero-length chunk that ends it.
        chunk << std::hex << bytes.size() << "\r\n" << bytes << "\r\n0\r\n\r\n";
        const bool chunked = named.find("chunked") != std::string::npos;
        RawHttpServer::send(connection, "HTTP/1.1 206 Partial Content\r\n" + named +
                                            "Connection: close\r\n\r\n" + (chunked ? chunk.str() : bytes));
    };
    RawHttpServer raw(answer);
    FileInfo& file = allocatedFile(source);
    file.setUrl(raw.url("/game.bin"));

    EXPECT_EQ(engine->downloadFile(&file), head.accepted);

    if (head.accepted) {
        // An accepted head serves each of the four chunks at its first request.
        EXPECT_EQ(raw.requests().size(), 4u);
        EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
        return;
    }
    // Eight requests means each of the four chunks was refused twice, and not one byte was written
    // or counted.
    EXPECT_EQ(raw.requests().size(), 8u);
    EXPECT_EQ(readPart(file.tempFile()), std::string(source.size(), '\0'));
    EXPECT_EQ(file.downloadedBytes, 0);
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, 0u);
    for (const auto& chunk : file.chunks)
        EXPECT_EQ(chunk->downloaded, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Heads, ::testing::ValuesIn(headCases),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// The system's disk, on which every write to the target file fails, as on a full disk.
class FullTargetDisk : public platform::Disk {
public:
    // Remembers the handle of the target file so that writeAt can refuse every write to it.
    std::intptr_t openForPositionalWrite(const std::string& path) override {
        target = Disk::openForPositionalWrite(path);
        return target;
    }
    // Writes to the target return false without reaching the real disk, so it keeps its zeros;
    // writes to any other file go through.
    bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) override {
        return file != target && Disk::writeAt(file, data, length, position);
    }
    // Once the target file is closed, its number may go to the resume file's next save.
    void closeFile(std::intptr_t file) override {
        std::intptr_t closing = file;
        // Forgets the target only if the closing handle is the target's; closing any other file
        // leaves it as it is.
        target.compare_exchange_strong(closing, -1);
        Disk::closeFile(file);
    }

private:
    // -1 while no target file is open.
    std::atomic<std::intptr_t> target{-1};
};

// Writes that fail leave every count at zero: each of the four chunks is asked twice and the file
// fails.
TEST_F(ChunkTransfer, AWriteThatFailsCountsNothing) {
    const std::string source = patterned(100);
    server.setFile("/game.bin", source);
    FileInfo& file = allocatedFile(source);
    FullTargetDisk full;
    engine->disk = &full;

    EXPECT_FALSE(engine->downloadFile(&file));

    EXPECT_EQ(server.requests().size(), 8u);
    EXPECT_EQ(file.downloadedBytes, 0);
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, 0u);
    for (const auto& chunk : file.chunks)
        EXPECT_EQ(chunk->downloaded, 0);
}

// One TransferFailure row: the URL to set, if any, and whether the target file is missing.
struct ThrowCase {
    std::string name;
    std::string url; // empty: the local server's
    bool targetMissing;
};

void PrintTo(const ThrowCase& failure, std::ostream* out) {
    *out << failure.name;
}

class TransferFailure : public ChunkTransfer, public ::testing::WithParamInterface<ThrowCase> {};

// Each row fails before any request goes out: downloadFile throws and no save is made.
TEST_P(TransferFailure, EndsWithAnExceptionAfterEveryTaskAndWithoutASave) {
    const std::string source = patterned(100);
    server.setFile("/game.bin", source);
    FileInfo& file = allocatedFile(source);
    if (!GetParam().url.empty())
        file.setUrl(GetParam().url);
    if (GetParam().targetMissing)
        file.setTempFile(dir.file("gone/game.bin"));

    EXPECT_ANY_THROW(engine->downloadFile(&file));

    EXPECT_EQ(watch.saves(), 0);
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TransferFailure,
                         ::testing::Values(ThrowCase{"SchemeNeitherHttpNorHttps", "ftp://127.0.0.1/game.bin",
                                                     false},
                                           ThrowCase{"UrlThatDoesNotParse", "http://[::1/game.bin", false},
                                           ThrowCase{"TargetFileMissing", "", true}),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

} // namespace
} // namespace transfer
