#include "killed_driver.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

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

    // The next force of the file at the mounted path fails as a failed write-back makes it fail:
    // its unforced bytes are lost, and the force after succeeds. False when the file system is
    // not told.
    static bool failNextForce(const std::string& mounted) {
        return ::setxattr(mounted.c_str(), "user.fail_next_force", "", 0, 0) == 0;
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

// A release downloaded by the driver program onto the power-cut disk, target folder and resume
// file alike; the power goes at random moments of the allocation and of the transfer.
class PowerCut : public KilledDriver {
protected:
    PowerCut()
        : KilledDriver(
              "Cutgame",
              {{"small.bin", patterned(6 * 1024 * 1024, 21)}, {"large.bin", patterned(20 * 1024 * 1024, 22)}},
              10) {}

    std::string driveRoot() const override { return disk.mountPoint; }
    // After a cut the folder under the disk holds what survived it.
    std::string readBack(const std::string& path) const override { return disk.inFolder(path); }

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
    const std::string large = targetFile("large.bin");
    const Clock::time_point begun = Clock::now();
    int cuts = 0;
    // At least four rounds, however slowly a loaded machine runs them.
    for (int round = 0; round < 12 && (round < 4 || Clock::now() - begun < std::chrono::seconds(40));
         ++round) {
        ASSERT_TRUE(disk.mount());
        Run run;
        if (round % 3 == 2) {
            if (Poco::File(large).exists())
                Poco::File(large).setSize(Poco::File(large).getSize() / 3);
            run = runDriver(neverKill, {"--die-at-block", std::to_string(block(random))});
        } else {
            run = runDriver(killAfterLine(
                "report DOWNLOADING Downloading " + release[which(random)].name + "...", delay(random)));
        }
        disk.cut();
        if (run.exitCode == 0)
            break;
        ++cuts;
        const std::string when = "round " + std::to_string(round);
        ASSERT_EQ(run.exitCode, 256 + SIGKILL) << when << ::testing::PrintToString(run.lines);
        expectResumeFileTrue(when);
        if (HasFailure())
            return;
    }
    EXPECT_GE(cuts, 4);

    ASSERT_TRUE(disk.mount());
    const Run last = runDriver(neverKill);
    disk.cut();
    ASSERT_EQ(last.exitCode, 0) << ::testing::PrintToString(last.lines);
    // The end of the download is on the disk too.
    expectTargetFilesWhole();
}

TEST_F(PowerCut, AForceThatFailsLosesNoCountedByteAndAResumeFetchesWhatWasLost) {
    if (!disk.mount())
        GTEST_SKIP() << "a FUSE file system cannot be mounted here";
    const std::string large = targetFile("large.bin");
    bool told = false;
    const Run failed = runDriver([&](const std::string& line) -> std::optional<int> {
        if (line == "report DOWNLOADING Downloading large.bin...")
            told = PowerCutDisk::failNextForce(large);
        return std::nullopt;
    });
    ASSERT_TRUE(told) << std::strerror(errno);
    EXPECT_EQ(failed.exitCode, 1) << ::testing::PrintToString(failed.lines);
    EXPECT_NE(std::find(failed.lines.begin(), failed.lines.end(),
                        "report RESUMEREADY Failed downloading large.bin!!."),
              failed.lines.end())
        << ::testing::PrintToString(failed.lines);
    // The folder holds what the disk holds: large.bin without the bytes that the force lost.
    expectResumeFileTrue("after the failed force");
    disk.cut();
    expectResumeFileTrue("after a power cut");

    ASSERT_TRUE(disk.mount());
    const Run resumed = runDriver(neverKill);
    disk.cut();
    ASSERT_EQ(resumed.exitCode, 0) << ::testing::PrintToString(resumed.lines);
    expectTargetFilesWhole();
}

} // namespace
} // namespace transfer
