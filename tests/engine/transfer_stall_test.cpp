#include "transfer_fixture.h"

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

} // namespace
} // namespace transfer
