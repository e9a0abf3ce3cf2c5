#include "encrypt_document.h"
#include "transfer_fixture.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <csignal>
#include <random>
#include <sys/types.h>

namespace transfer {
namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

const std::string passphrase = "crashtest";

struct ServedFile {
    std::string name;
    std::string content;
};

// A release served from a local server and downloaded by the driver program in a child
// process, which is killed without warning and started again through the real bootstrap.
class KilledDriver : public ::testing::Test {
protected:
    explicit KilledDriver(std::vector<ServedFile> release) : release(std::move(release)) {
        server.setBody("/ip", "127.0.0.1");
        server.setBody("/tz/127.0.0.1", "America/New_York");
        server.setBody("/locations.dat", encryptDocument("[{\"location\":\"USA\",\"url\":\"" +
                                                             server.url("/manifest.dat") + "\"}]",
                                                         passphrase));
        std::string files;
        for (const ServedFile& file : this->release) {
            files += std::string(files.empty() ? "" : ",") + "{\"url\":\"" + server.url("/" + file.name) +
                     "\",\"name\":\"" + file.name + "\",\"size\":" + std::to_string(file.content.size()) +
                     "}";
            // Slow enough that each run is killed part of the way through.
            server.setHandler("/" + file.name, [&content = file.content](HTTPServerRequest& request,
                                                                         HTTPServerResponse& response) {
                trickle(request, response, content, 16 * 1024, 2);
            });
        }
        server.setBody(
            "/manifest.dat",
            encryptDocument("{\"name\":\"Crashgame\",\"run\":\"setup.exe\",\"version\":1,\"files\":[" +
                                files + "]}",
                            passphrase));
    }

    struct Run {
        std::vector<std::string> lines;
        int exitCode = -1;
        bool killed = false;
    };

    // Runs the driver with the options; killAfter decides from each printed line whether to kill
    // it, and when.
    Run runDriver(const std::function<std::optional<int>(const std::string& line)>& killAfter,
                  const std::vector<std::string>& options = {}) {
        Poco::Process::Env env{{"XDG_DATA_HOME", dir.file("data")},
                               {"FERRYMARK_LOCATIONS_URL", server.url("/locations.dat")},
                               {"FERRYMARK_PUBLIC_IP_URL", server.url("/ip")},
                               {"FERRYMARK_TIMEZONE_URL_TEMPLATE", server.url("/tz/%s")},
                               {"FERRYMARK_DOCUMENT_PASSPHRASE", passphrase}};
        Poco::Process::Args arguments{targetFolder()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Poco::Pipe out;
        Poco::ProcessHandle child =
            Poco::Process::launch(FERRYMARK_DRIVER_PATH, arguments, nullptr, &out, nullptr, env);
        Poco::PipeInputStream lines(out);
        Run run;
        std::thread killer;
        std::string line;
        while (std::getline(lines, line)) {
            run.lines.push_back(line);
            if (killer.joinable())
                continue;
            if (const std::optional<int> delayMs = killAfter(line)) {
                run.killed = true;
                killer = std::thread([pid = child.id(), delay = *delayMs] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    ::kill(pid, SIGKILL);
                });
            }
        }
        run.exitCode = child.wait();
        if (killer.joinable())
            killer.join();
        // Poco's code for a process that a signal ended; a driver told to die at a block kills itself.
        run.killed = run.killed || run.exitCode == 256 + SIGKILL;
        return run;
    }

    std::string targetFolder() const { return dir.file("Games"); }
    std::string targetFile(const std::string& name) const { return targetFolder() + "/" + name; }

    // What the resume file claims must be in the target files, byte for byte.
    void expectResumeFileTrue() {
        const std::string resumeFile = dir.file("data") + "/Crashgame/download.json";
        if (!Poco::File(resumeFile).exists())
            return;
        DownloadInfo saved;
        saved.load(resumeFile);
        ASSERT_EQ(saved.files.size(), release.size());
        for (std::size_t i = 0; i < release.size(); ++i) {
            const FileInfo& file = *saved.files[i];
            for (const auto& chunk : file.chunks) {
                const std::string held = readPart(file.tempFile(), chunk->start, chunk->downloaded);
                ASSERT_EQ(static_cast<std::int64_t>(held.size()), chunk->downloaded.load())
                    << file.name() << " chunk at " << chunk->start;
                EXPECT_EQ(digest(held), digest(release[i].content.substr(
                                            static_cast<std::size_t>(chunk->start), held.size())))
                    << file.name() << " chunk at " << chunk->start << " claims " << chunk->downloaded
                    << " bytes";
            }
        }
    }

    static std::optional<int> neverKill(const std::string&) { return std::nullopt; }

    void expectReleaseComplete() {
        const Run last = runDriver(neverKill);
        EXPECT_EQ(last.exitCode, 0) << ::testing::PrintToString(last.lines);
        EXPECT_EQ(last.lines.back(), "state INSTALLERREADY");
        for (const ServedFile& file : release)
            EXPECT_EQ(fileDigest(targetFile(file.name)), digest(file.content)) << file.name;
    }

    // The documents are encrypted in a process with an engine in it, as in every other test:
    // the engine loads the cipher providers for the whole process.
    Ferrymark cipherProviders;
    TempDir dir;
    // Outlives the server, whose handlers may still be answering a killed driver.
    const std::vector<ServedFile> release;
    TestHttpServer server;
};

constexpr std::size_t releaseSize = 96 * 1024 * 1024;

class CrashResume : public KilledDriver {
protected:
    CrashResume() : KilledDriver({{"big.bin", patterned(releaseSize, 7)}}) {}
};

TEST_F(CrashResume, KilledRunsLoseAndCorruptNothing) {
    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    int allocationKills = 0;
    int transferKills = 0;
    // An allocation is over too soon to be killed from outside, so the driver dies at a block
    // itself; four rounds of at most five blocks each never reach the end of the 24.
    std::uniform_int_distribution<int> block(1, 5);
    std::uniform_int_distribution<int> delay(20, 400);
    for (int round = 0; round < 14; ++round) {
        const bool inAllocation = round < 4;
        const Run run = inAllocation ? runDriver(neverKill, {"--die-at-block", std::to_string(block(random))})
                                     : runDriver([&](const std::string& line) -> std::optional<int> {
                                           if (line == "report DOWNLOADING Downloading big.bin...")
                                               return delay(random);
                                           return std::nullopt;
                                       });
        ASSERT_TRUE(run.killed || run.exitCode == 0) << ::testing::PrintToString(run.lines);
        if (run.exitCode == 0)
            break;
        const std::string target = targetFile("big.bin");
        const bool fileFull = Poco::File(target).exists() && Poco::File(target).getSize() == releaseSize;
        ++(fileFull ? transferKills : allocationKills);
        expectResumeFileTrue();
    }
    EXPECT_GE(allocationKills, 1);
    EXPECT_GE(allocationKills + transferKills, 10);

    expectReleaseComplete();
}

constexpr std::size_t damagedFileSize = 32 * 1024 * 1024;

class DamagedResume : public KilledDriver {
protected:
    DamagedResume()
        : KilledDriver({{"cut.bin", patterned(damagedFileSize, 11)},
                        {"removed.bin", patterned(damagedFileSize, 12)},
                        {"kept.bin", patterned(damagedFileSize, 13)}}) {}

    // As a disk-cleaning tool or a half-finished copy leaves a release behind.
    void damage() {
        const std::string cut = targetFile("cut.bin");
        if (Poco::File(cut).exists())
            Poco::File(cut).setSize(std::min<std::uint64_t>(Poco::File(cut).getSize(), damagedFileSize / 2));
        if (Poco::File(targetFile("removed.bin")).exists())
            Poco::File(targetFile("removed.bin")).remove();
    }
};

TEST_F(DamagedResume, KilledRunsAfterDamagedFilesCountOnlyBytesOnDisk) {
    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // A first run that gets cut.bin complete and removed.bin part of the way.
    const Run first = runDriver([](const std::string& line) -> std::optional<int> {
        if (line == "report DOWNLOADING Downloading removed.bin...")
            return 400;
        return std::nullopt;
    });
    ASSERT_TRUE(first.killed) << ::testing::PrintToString(first.lines);
    expectResumeFileTrue();

    // The allocation after the damage has twelve blocks: four to give cut.bin its size again and
    // eight for removed.bin.
    std::uniform_int_distribution<int> block(1, 12);
    std::uniform_int_distribution<int> delay(0, 300);
    for (int round = 0; round < 10; ++round) {
        damage();
        const Run run = round % 2 == 0
                            ? runDriver(neverKill, {"--die-at-block", std::to_string(block(random))})
                            : runDriver([&](const std::string& line) -> std::optional<int> {
                                  if (line == "report DOWNLOADING Downloading cut.bin...")
                                      return delay(random);
                                  return std::nullopt;
                              });
        ASSERT_TRUE(run.killed) << ::testing::PrintToString(run.lines);
        expectResumeFileTrue();
        if (HasFailure())
            return;
    }

    expectReleaseComplete();
}

class FreshAfterAFailedCheck : public KilledDriver {
protected:
    FreshAfterAFailedCheck()
        : KilledDriver(
              {{"first.bin", patterned(8 * 1024 * 1024, 21)}, {"second.bin", patterned(64 * 1024, 22)}}) {}

    // The resume file of an earlier download into another folder, whose first file is now a
    // folder with content: it has the wrong size and cannot be deleted, so the resume check
    // fails on it and a fresh download follows.
    void storeResumeFileThatFailsItsCheck() {
        const std::string oldFolder = dir.file("Old");
        DownloadInfo stored;
        stored.setGameName("Crashgame");
        stored.setInstaller("setup.exe");
        stored.setVersion(1);
        stored.setTempFolder(oldFolder);
        for (const ServedFile& file : release) {
            stored.files.push_back(std::make_unique<FileInfo>(
                file.name, server.url("/" + file.name), static_cast<std::int64_t>(file.content.size()), ""));
            stored.files.back()->createChunks();
            stored.files.back()->setTempFile(stored.targetFilePath(file.name));
        }
        stored.updateTotals();
        Poco::File(dir.file("data/Crashgame")).createDirectories();
        stored.save(dir.file("data/Crashgame/download.json"));
        Poco::File(stored.files[0]->tempFile()).createDirectories();
        TempDir::writeFile(stored.files[0]->tempFile() + "/inside", "x");
    }
};

TEST_F(FreshAfterAFailedCheck, AKillAtItsFirstSaveKeepsTheChosenFolder) {
    storeResumeFileThatFailsItsCheck();

    const Run first = runDriver(neverKill, {"--die-at-block", "1"});
    ASSERT_TRUE(first.killed) << ::testing::PrintToString(first.lines);
    ASSERT_NE(std::find(first.lines.begin(), first.lines.end(), "report DOWNLOADREADY Initialization done."),
              first.lines.end())
        << ::testing::PrintToString(first.lines);
    expectResumeFileTrue();

    // The next start resumes in the folder chosen for the fresh download.
    const Run second = runDriver(neverKill);
    EXPECT_NE(std::find(second.lines.begin(), second.lines.end(), "report RESUMEREADY Initialization done."),
              second.lines.end())
        << ::testing::PrintToString(second.lines);
    EXPECT_EQ(second.exitCode, 0);
    for (const ServedFile& file : release)
        EXPECT_EQ(fileDigest(targetFile(file.name)), digest(file.content)) << file.name;
}

} // namespace
} // namespace transfer
