/*
 * Drives the engine's bootstrap against the fixture's local test server and checks what the window
 * is shown. A typical test serves bodies, redirects or encrypted documents at the paths the engine
 * asks for, runs the bootstrap, and compares windowView() with the expected reports, folder
 * hand-over and state words, in order. The cases cover the region chosen from the looked-up
 * address and its time zone, and the manifest chosen from the locations list. They also cover
 * refused manifests and addresses, and a start without Blowfish, which runs in the separate driver
 * process.
 */
#include "session_fixture.h"
#include "silent_server.h"
#include "test_ca.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The state word throughout the bootstrap; a failed bootstrap leaves it here rather than moving it
// to a resting state.
const std::string initializing = "INITIALIZING";

TEST_F(SessionTest, RegionFollowsTheFirstPartOfTheTimeZone) {
    makeEngine();
    // The rows expect EU when the zone starts with Europe, Asia or Australia, with a trailing
    // newline tolerated, and USA for America, Atlantic, UTC, a leading slash or lower case.
    const struct {
        std::string zone;
        std::string location;
    } table[] = {
        {"Europe/Berlin", "EU"},
        {"America/New_York", "USA"},
        {"Atlantic/Reykjavik", "USA"},
        {"Asia/Tokyo\n", "EU"},
        {"UTC", "USA"},
        {"/Europe/Berlin", "USA"},
        {"europe/berlin", "USA"},
        {"Australia/Perth", "EU"},
        {"Europe", "EU"},
    };
    for (const auto& row : table) {
        server.setBody("/tz/127.0.0.1/timezone/", row.zone);
        EXPECT_EQ(engine->detectLocation(), row.location) << row.zone;
    }
    // A 404 on the time-zone path is no answer and gives USA, as an unlisted first part does.
    server.setBody("/tz/127.0.0.1/timezone/", "not here", 404);
    EXPECT_EQ(engine->detectLocation(), "USA") << "no answer";
}

// The time-zone requests that reached the server, by their target.
std::vector<std::string> timeZoneRequests(const TestHttpServer& server) {
    std::vector<std::string> targets;
    // rfind from position 0 can match only at the start, so this keeps the targets that begin with
    // /tz/.
    for (const TestHttpServer::Request& request : server.requests())
        if (request.target.rfind("/tz/", 0) == 0)
            targets.push_back(request.target);
    return targets;
}

// What the echo answers goes into the time-zone request only as a literal address.
TEST_F(SessionTest, TheTimeZoneIsAskedOnlyForALiteralAddress) {
    makeEngine();
    const std::string padded = "203.0.113.7" + std::string(4096 - 11, ' ');
    const struct {
        const char* what;
        std::string answer;
        std::string asked; // empty: no time-zone request at all
    } table[] = {
        {"an IPv4 address", "127.0.0.1", "/tz/127.0.0.1/timezone/"},
        {"an address with a trailing newline", "203.0.113.7\n", "/tz/203.0.113.7/timezone/"},
        {"an IPv6 literal in white space", " \t2001:DB8::1\r\n", "/tz/2001:DB8::1/timezone/"},
        {"an IPv4-mapped IPv6 literal", "::ffff:192.0.2.1", "/tz/::ffff:192.0.2.1/timezone/"},
        {"an IPv6 literal that the library writes wrongly", "::ff2", "/tz/::ff2/timezone/"},
        {"4,096 bytes with the padding", padded, "/tz/203.0.113.7/timezone/"},
        {"4,097 bytes with the padding", padded + " ", ""},
        {"100 kB", std::string(100 * 1024, '7'), ""},
        {"nothing", "", ""},
        {"dot segments and a query", "127.0.0.1/../../ip/index.txt?", ""},
        {"a query and header lines", "1.2.3.4?x HTTP/1.1\r\nX-Injected: yes\r\nX-Pad:", ""},
        {"two addresses and a space", "1.2.3.4 5.6.7.8", ""},
        {"user information", "user@127.0.0.1", ""},
        {"a port", "127.0.0.1:8080", ""},
        {"an IPv6 literal in brackets with a port", "[::1]:80", ""},
        {"an IPv6 zone", "fe80::1%lo", ""},
        {"the short form of IPv4", "127.1", ""},
        {"an octal part", "127.0.0.010", ""},
        {"a NUL byte after an address", std::string("1.2.3.4\0x", 9), ""},
        {"binary bytes", std::string("\x01\xff\xfe\x80\x7f\x00", 6), ""},
        {"a host name", "localhost", ""},
    };
    for (const auto& row : table) {
        // The time-zone answer is set only where a request is expected, so a row that asks gives
        // EU and one that does not falls back to USA.
        server.setBody("/ip", row.answer);
        if (!row.asked.empty())
            server.setBody(row.asked, "Europe/Berlin");
        // Cleared each row so that the requests checked belong to this row alone.
        server.clearRequests();
        const std::string location = engine->detectLocation();
        // At most one time-zone request per row, naming the address with the surrounding white
        // space gone and the IPv6 literal as written.
        EXPECT_EQ(timeZoneRequests(server),
                  row.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.asked})
            << row.what;
        EXPECT_EQ(location, row.asked.empty() ? "USA" : "EU") << row.what;
    }
}

// A lookup past its deadline is no answer, and the fetches after it have deadlines of their own.
TEST_F(SessionTest, AnEchoThatNeverAnswersGivesUsaAndTheStartGoesOn) {
    SilentServer echo;
    ScopedEnv publicIp("FERRYMARK_PUBLIC_IP_URL", echo.url("/ip"));
    // A USA entry, since a lookup with no answer leaves the region at USA, and this list must
    // still lead to the manifest.
    serveLocations(R"([{"location":"USA","url":")" + server.url("/manifest.dat") + R"("}])");
    makeEngine();
    // Set before runBootstrap so that the stalled lookup ends after 500 ms rather than holding up
    // the start.
    engine->fetchTimeLimit = std::chrono::milliseconds(500);
    runBootstrap();

    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                      report("Getting installer data...", initializing),
                                                      folder(releaseFolder()),
                                                      report("Initialization done.", "DOWNLOADREADY")}));
    EXPECT_TRUE(timeZoneRequests(server).empty());
}

// A locations list and how the bootstrap ends with it.
struct LocationsCase {
    const char* name;
    std::string json; // "$M" stands for the manifest's address, "$X" for an address that answers 404
    // Done ends at DOWNLOADREADY after the folder hand-over; FailsAtManifest fails after "Getting
    // installer data..."; FailsBeforeManifest fails right after "Initializing...", with the list
    // alone refused.
    enum Outcome { Done, FailsBeforeManifest, FailsAtManifest } outcome;
};

void PrintTo(const LocationsCase& row, std::ostream* out) {
    *out << row.name;
}

class LocationsList : public SessionTest, public ::testing::WithParamInterface<LocationsCase> {};

TEST_P(LocationsList, DecidesTheManifestOrFailsTheBootstrap) {
    std::string json = GetParam().json;
    // Every $M and $X is replaced; the search restarts from the front each time, which ends
    // because the addresses put in hold no mark.
    for (const auto& [mark, address] :
         {std::pair<std::string, std::string>{"$M", server.url("/manifest.dat")},
          {"$X", server.url("/absent.dat")}})
        for (std::size_t at = json.find(mark); at != std::string::npos; at = json.find(mark))
            json.replace(at, mark.size(), address);
    serveLocations(json);
    runBootstrap();

    std::vector<std::string> expected = {report("Initializing...", initializing)};
    switch (GetParam().outcome) {
    case LocationsCase::Done:
        expected.push_back(report("Getting installer data...", initializing));
        expected.push_back(folder(releaseFolder()));
        expected.push_back(report("Initialization done.", "DOWNLOADREADY"));
        break;
    case LocationsCase::FailsAtManifest:
        expected.push_back(report("Getting installer data...", initializing));
        expected.push_back(report("Initialization failed!", initializing));
        break;
    case LocationsCase::FailsBeforeManifest:
        expected.push_back(report("Initialization failed!", initializing));
        break;
    }
    EXPECT_EQ(windowView(), expected);
    // Whatever the outcome, the bootstrap has let go of running when it ends.
    EXPECT_FALSE(engine->running);
    // Only Done moves the state on; both failures leave it at INITIALIZING.
    EXPECT_EQ(engine->getProgressState().toStdString(),
              GetParam().outcome == LocationsCase::Done ? "DOWNLOADREADY" : initializing);
}

// The cases show that the region here is EU. The first EU entry is taken, and other regions'
// entries and entries without a location are passed over even when their URLs are bad. A bare
// string fails the list only when met before the match. With no EU entry, the start still asks for
// installer data and fails there.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, LocationsList,
    ::testing::Values(
        LocationsCase{"OneEntry", R"([{"location":"EU","url":"$M"}])", LocationsCase::Done},
        LocationsCase{
            "TwoForTheRegionTakesTheFirst",
            R"([{"location":"USA","url":"$X"},{"location":"EU","url":"$M"},{"location":"EU","url":"$X"}])",
            LocationsCase::Done},
        LocationsCase{"NoneForTheRegion", R"([{"location":"USA","url":"$M"}])",
                      LocationsCase::FailsAtManifest},
        LocationsCase{"BareStringBeforeTheMatch", R"(["EU",{"location":"EU","url":"$M"}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"BareStringAfterTheMatch", R"([{"location":"EU","url":"$M"},"EU"])",
                      LocationsCase::Done},
        LocationsCase{"EntriesWithoutLocationArePassedOver",
                      R"([{"url":"$X"},{"location":null,"url":"$X"},{"location":"EU","url":"$M"}])",
                      LocationsCase::Done},
        LocationsCase{"MatchWithoutUrl", R"([{"location":"EU"}])", LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithAnEmptyUrl", R"([{"location":"EU","url":""}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithALocalFile", R"([{"location":"EU","url":"file:///etc/hostname"}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchOverFtp", R"([{"location":"EU","url":"ftp://127.0.0.1/manifest.dat"}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithoutHost", R"([{"location":"EU","url":"http:/manifest.dat"}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithHeaderLines",
                      R"([{"location":"EU","url":"$M?x HTTP/1.1\r\nX-Injected: yes\r\nX-Pad: "}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithASpace", R"([{"location":"EU","url":"$M?a b"}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"MatchWithANumber", R"([{"location":"EU","url":42}])",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"AnotherRegionsBadUrlIsPassedOver",
                      R"([{"location":"USA","url":"ftp://127.0.0.1/x"},{"location":"EU","url":"$M"}])",
                      LocationsCase::Done},
        LocationsCase{"ObjectAtTheTop", R"({"location":"EU","url":"$M"})",
                      LocationsCase::FailsBeforeManifest},
        LocationsCase{"NoList", "", LocationsCase::FailsBeforeManifest}),
    [](const ::testing::TestParamInfo<LocationsCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AManifestThatIsRefusedTouchesNothing) {
    const std::string head = R"({"name":"Game","run":"setup.exe","version":1,"files":[)";
    const std::string data00 = R"({"url":"http://127.0.0.1/a","name":"data00.pak","size":10})";
    // Each manifest must fail after "Getting installer data...": a game name with "../", one file
    // name twice, names differing only in letter case, a negative size, nul.pak, Download.json, a
    // file: or ftp: address, and an address carrying header lines.
    for (const std::string& manifest :
         {std::string(R"({"name":"../Game","run":"setup.exe","version":1,"files":[]})"),
          head + data00 + R"(,{"url":"http://127.0.0.1/b","name":"data00.pak","size":20}]})",
          head + R"({"url":"http://127.0.0.1/a","name":"\u00c4pfel.pak","size":1},)" +
              R"({"url":"http://127.0.0.1/b","name":"\u00e4pfel.pak","size":1}]})",
          head + R"({"url":"http://127.0.0.1/a","name":"data00.pak","size":-5}]})",
          head + R"({"url":"http://127.0.0.1/a","name":"nul.pak","size":10}]})",
          head + R"({"url":"http://127.0.0.1/a","name":"Download.json","size":10}]})",
          head + R"({"url":"file:///etc/hostname","name":"data00.pak","size":10}]})",
          head + R"({"url":"ftp://127.0.0.1/a","name":"data00.pak","size":10}]})",
          head + R"({"url":"http://127.0.0.1/a?x HTTP/1.1\r\nX-Injected: yes","name":"a.pak","size":1}]})"}) {
        serveEncrypted("/manifest.dat", manifest);
        // A fresh log and engine each round, so that this manifest's reports are compared alone.
        log.reset();
        engine.reset();
        makeEngine();
        runBootstrap();
        EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                          report("Getting installer data...", initializing),
                                                          report("Initialization failed!", initializing)}))
            << manifest;
        // A refused manifest leaves the data home without a single entry.
        EXPECT_TRUE(std::filesystem::is_empty(dataHome.path())) << manifest;
    }
}

// The address lookup and the locations list are asked for over HTTPS, and their server sends both
// to plain HTTP: the lookup fails, the bootstrap goes on without asking for the time zone and
// then fails.
TEST_F(SessionTest, NoRedirectFromHttpsToPlainHttpIsFollowed) {
    TempDir scratch;
    const TestCa ca(scratch.path(), "services");
    const TestCa::Issued certificate = ca.issueServer("127.0.0.1", {"IP:127.0.0.1"});
    TestHttpServer secure(certificate.certificatePath, certificate.keyPath);
    secure.setRedirect("/ip", server.url("/ip"));
    secure.setRedirect("/qz-locations.dat", server.url("/qz-locations.dat"));
    ScopedEnv roots("SSL_CERT_FILE", ca.certificatePath());
    ScopedEnv publicIp("FERRYMARK_PUBLIC_IP_URL", secure.url("/ip"));
    ScopedEnv locations("FERRYMARK_LOCATIONS_URL", secure.url("/qz-locations.dat"));
    runBootstrap();

    // The failed locations fetch ends the bootstrap before any manifest is asked for.
    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                      report("Initialization failed!", initializing)}));
    // Two requests reach the HTTPS server and none reach the redirect targets or the time-zone
    // path on the plain server, so neither redirect was followed.
    EXPECT_EQ(secure.requests().size(), 2u);
    EXPECT_TRUE(server.requests("/ip").empty());
    EXPECT_TRUE(server.requests("/qz-locations.dat").empty());
    EXPECT_TRUE(timeZoneRequests(server).empty());
}

// OpenSSL loads its providers once per process, so the engine runs in the driver, a process of
// its own, whose module folder is empty: no legacy provider, no Blowfish. The driver inherits
// the fixture's settings and data folder.
TEST_F(SessionTest, WithoutBlowfishTheBootstrapFailsAndTouchesNothing) {
    // As in every other test, an engine in this process holds the providers that encrypted the
    // documents.
    makeEngine();
    TempDir scratch;
    const std::string modules = scratch.file("modules");
    // An empty module folder, so the driver's OpenSSL finds no legacy provider there.
    std::filesystem::create_directory(modules);
    std::filesystem::create_directory(releaseFolder());
    // Seeded so that the end can show the failed start adds nothing beside them and leaves the
    // resume file's text as it was.
    TempDir::writeFile(resumeFile(), "from an earlier run");
    // The address lookup over HTTPS shows that TLS still works there.
    const TestCa ca(scratch.path(), "lookups");
    const TestCa::Issued certificate = ca.issueServer("127.0.0.1", {"IP:127.0.0.1"});
    TestHttpServer secure(certificate.certificatePath, certificate.keyPath);
    secure.setBody("/ip", "127.0.0.1");

    Poco::Pipe out;
    // The driver takes scratch/Games as its target folder and these variables on top of what it
    // inherits; its standard output comes back through out.
    Poco::ProcessHandle driver =
        Poco::Process::launch(FERRYMARK_DRIVER_PATH, {scratch.file("Games")}, nullptr, &out, nullptr,
                              {{"OPENSSL_MODULES", modules},
                               {"SSL_CERT_FILE", ca.certificatePath()},
                               {"FERRYMARK_PUBLIC_IP_URL", secure.url("/ip")}});
    Poco::PipeInputStream output(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);

    EXPECT_EQ(driver.wait(), 1);
    // The failure comes where a refused locations list fails, before "Getting installer data...".
    EXPECT_EQ(lines,
              (std::vector<std::string>{"report INITIALIZING Initializing...",
                                        "report INITIALIZING Initialization failed!", "state INITIALIZING"}));
    // One lookup went through over HTTPS, so TLS works without the legacy provider.
    EXPECT_EQ(secure.requests("/ip").size(), 1u);
    std::vector<std::string> dataFolder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataHome.path()))
        dataFolder.push_back(entry.path().lexically_relative(dataHome.path()).string());
    std::sort(dataFolder.begin(), dataFolder.end());
    EXPECT_EQ(dataFolder, (std::vector<std::string>{"Game", "Game/download.json"}));
    EXPECT_EQ(TempDir::readFile(resumeFile()), "from an earlier run");
    // The target folder handed to the driver is never created.
    EXPECT_FALSE(std::filesystem::exists(scratch.file("Games")));
}

// A download started as soon as the window sees "Initialization done." keeps its work flag.
TEST_F(SessionTest, TheBootstrapLetsGoOfTheFlagBeforeItPublishesTheFinalState) {
    makeEngine();
    std::atomic<bool> flagAtDone{true};
    // A direct connection runs in the thread that posts the report, at the moment "Initialization
    // done." goes out, as a download started then would.
    QObject::connect(
        engine.get(), &Ferrymark::progressInfo, engine.get(),
        [this, &flagAtDone](QVariant info) {
            if (info.value<ProgressInfo>().progress == "Initialization done.") {
                // Records whether the bootstrap still held running at done, then sets it as a
                // started download does.
                flagAtDone = engine->running.load();
                engine->running = true;
            }
        },
        Qt::DirectConnection);
    runBootstrap();
    // A zero wait: the report must already be logged when runBootstrap returns.
    ASSERT_TRUE(log->waitForText("Initialization done.", std::chrono::milliseconds(0)));
    EXPECT_FALSE(flagAtDone);
    // The bootstrap did not clear the flag after done, so a download started then keeps it.
    EXPECT_TRUE(engine->running);
}

} // namespace
