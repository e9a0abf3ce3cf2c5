#include "encrypt_document.h"
#include "transfer_fixture.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <csignal>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/vfs.h>

namespace transfer {
namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Clock = std::chrono::steady_clock;

const std::string passphrase = "powercut";

// A disk whose power can be cut: the power-cut file system over a folder, mounted by a process
// of its own. The folder holds what the disk would hold after a cut.
class PowerCutDisk {
public:
    PowerCutDisk(std::string folder, std::string mountPoint)
        : folder(std::move(folder)), mountPoint(std::move(mountPoint)) {
        Poco::File(this->folder).createDirectories();
        Poco::File(this->mountPoint).createDirectories();
    }
    ~PowerCutDisk() {
        if (process)
            cut();
    }
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    // False when the file system cannot be mounted here.
    bool mount() {
        process = Poco::Process::launch(FERRYMARK_POWER_CUT_FS_PATH, {folder, mountPoint});
        for (int i = 0; i < 1000; ++i) {
            struct statfs status;
            constexpr long fuseMagic = 0x65735546;
            if (::statfs(mountPoint.c_str(), &status) == 0 && static_cast<long>(status.f_type) == fuseMagic)
                return true;
            if (!Poco::Process::isRunning(*process)) {
                process.reset();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cut();
        return false;
    }

    // Every byte that was not forced is lost with the file system's process.
    void cut() {
        ::kill(process->id(), SIGKILL);
        process->wait();
        process.reset();
        ::umount2(mountPoint.c_str(), MNT_DETACH);
    }

    // Where a path on the mounted disk lies in the folder.
    std::string inFolder(const std::string& mounted) const {
        return folder + mounted.substr(mountPoint.size());
    }

    const std::string folder;
    const std::string mountPoint;

private:
    std::optional<Poco::ProcessHandle> process;
};

struct ServedFile {
    std::string name;
    std::string content;
};

// A release downloaded by the driver program onto the power-cut disk, target folder and resume
// file alike; the power goes at random moments of the allocation and of the transfer.
class PowerCut : public ::testing::Test {
protected:
    PowerCut() {
        server.setBody("/ip", "127.0.0.1");
        server.setBody("/tz/127.0.0.1", "America/New_York");
        server.setBody("/locations.dat", encryptDocument("[{\"location\":\"USA\",\"url\":\"" +
                                                             server.url("/manifest.dat") + "\"}]",
                                                         passphrase));
        std::string files;
        for (const ServedFile& file : release) {
            files += std::string(files.empty() ? "" : ",") + "{\"url\":\"" + server.url("/" + file.name) +
                     "\",\"name\":\"" + file.name + "\",\"size\":" + std::to_string(file.content.size()) +
                     "}";
            server.setHandler("/" + file.name, [&content = file.content](HTTPServerRequest& request,
                                                                         HTTPServerResponse& response) {
                trickle(request, response, content, 16 * 1024, 10);
            });
        }
        server.setBody(
            "/manifest.dat",
            encryptDocument("{\"name\":\"Cutgame\",\"run\":\"setup.exe\",\"version\":1,\"files\":[" + files +
                                "]}",
                            passphrase));
    }

    // Runs the driver to its end, or kills it killAfterMs after it printed the line killAt.
    // Returns the driver's exit code and its lines.
    std::pair<int, std::vector<std::string>> runDriver(const std::vector<std::string>& options,
                                                       const std::string& killAt = {}, int killAfterMs = 0) {
        Poco::Process::Env env{{"XDG_DATA_HOME", disk.mountPoint + "/data"},
                               {"FERRYMARK_LOCATIONS_URL", server.url("/locations.dat")},
                               {"FERRYMARK_PUBLIC_IP_URL", server.url("/ip")},
                               {"FERRYMARK_TIMEZONE_URL_TEMPLATE", server.url("/tz/%s")},
                               {"FERRYMARK_DOCUMENT_PASSPHRASE", passphrase}};
        Poco::Process::Args arguments{disk.mountPoint + "/Games"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Poco::Pipe out;
        Poco::ProcessHandle child =
            Poco::Process::launch(FERRYMARK_DRIVER_PATH, arguments, nullptr, &out, nullptr, env);
        Poco::PipeInputStream stream(out);
        std::vector<std::string> lines;
        std::thread killer;
        std::string line;
        while (std::getline(stream, line)) {
            lines.push_back(line);
            if (!killer.joinable() && !killAt.empty() && line == killAt)
                killer = std::thread([pid = child.id(), killAfterMs] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
                    ::kill(pid, SIGKILL);
                });
        }
        const int exitCode = child.wait();
        if (killer.joinable())
            killer.join();
        return {exitCode, lines};
    }

    // Every byte that the resume file left on the disk counts equals the served byte.
    void expectCountedBytesOnDisk(const std::string& when) {
        const std::string resumeFile = disk.folder + "/data/Cutgame/download.json";
        if (!Poco::File(resumeFile).exists())
            return;
        DownloadInfo saved;
        ASSERT_NO_THROW(saved.load(resumeFile)) << when;
        ASSERT_EQ(saved.files.size(), release.size()) << when;
        for (std::size_t i = 0; i < release.size(); ++i) {
            const FileInfo& file = *saved.files[i];
            for (const auto& chunk : file.chunks) {
                const std::string held =
                    readPart(disk.inFolder(file.tempFile()), chunk->start, chunk->downloaded);
                ASSERT_EQ(static_cast<std::int64_t>(held.size()), chunk->downloaded.load()) << when;
                EXPECT_EQ(digest(held), digest(release[i].content.substr(
                                            static_cast<std::size_t>(chunk->start), held.size())))
                    << when << ": " << file.name() << " chunk at " << chunk->start << " claims "
                    << chunk->downloaded << " bytes";
            }
        }
    }

    // The documents are encrypted in a process with an engine in it: the engine loads the
    // cipher providers for the whole process.
    Ferrymark cipherProviders;
    TempDir dir;
    const std::vector<ServedFile> release{{"small.bin", patterned(6 * 1024 * 1024, 21)},
                                          {"large.bin", patterned(20 * 1024 * 1024, 22)}};
    TestHttpServer server;
    // Unmounted before the folder under it is removed.
    PowerCutDisk disk{dir.file("disk"), dir.file("mnt")};
};

TEST_F(PowerCut, CountedBytesSurviveACutAndTheReleaseEndsWhole) {
    if (!disk.mount())
        GTEST_SKIP() << "a FUSE file system cannot be mounted here";
    disk.cut();
    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // An allocation round first cuts large.bin short, as a cut copy would, so that the allocation
    // resets its plan and saves before it gives the file its size again (four 4 MiB blocks).
    std::uniform_int_distribution<int> block(1, 3);
    std::uniform_int_distribution<int> delay(100, 900);
    std::uniform_int_distribution<std::size_t> which(0, 1);
    const std::string large = disk.mountPoint + "/Games/large.bin";
    const Clock::time_point begun = Clock::now();
    int cuts = 0;
    for (int round = 0; round < 12 && Clock::now() - begun < std::chrono::seconds(40); ++round) {
        ASSERT_TRUE(disk.mount());
        std::pair<int, std::vector<std::string>> run;
        if (round % 3 == 2) {
            if (Poco::File(large).exists())
                Poco::File(large).setSize(Poco::File(large).getSize() / 3);
            run = runDriver({"--die-at-block", std::to_string(block(random))});
        } else {
            run = runDriver({}, "report DOWNLOADING Downloading " + release[which(random)].name + "...",
                            delay(random));
        }
        disk.cut();
        if (run.first == 0)
            break;
        ++cuts;
        const std::string when = "round " + std::to_string(round);
        ASSERT_EQ(run.first, 256 + SIGKILL) << when << ::testing::PrintToString(run.second);
        expectCountedBytesOnDisk(when);
        if (HasFailure())
            return;
    }
    EXPECT_GE(cuts, 4);

    ASSERT_TRUE(disk.mount());
    const auto last = runDriver({});
    disk.cut();
    ASSERT_EQ(last.first, 0) << ::testing::PrintToString(last.second);
    // The end of the download is on the disk too.
    for (const ServedFile& file : release)
        EXPECT_EQ(fileDigest(disk.folder + "/Games/" + file.name), digest(file.content)) << file.name;
}

} // namespace
} // namespace transfer
