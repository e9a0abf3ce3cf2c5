#include "killed_driver.h"

#include <random>

namespace transfer {
namespace {

constexpr std::size_t releaseSize = 96 * 1024 * 1024;

class CrashResume : public KilledDriver {
protected:
    CrashResume() : KilledDriver("Crashgame", {{"big.bin", patterned(releaseSize, 7)}}, 2) {}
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
        const Run run =
            inAllocation
                ? runDriver(neverKill, {"--die-at-block", std::to_string(block(random))})
                : runDriver(killAfterLine("report DOWNLOADING Downloading big.bin...", delay(random)));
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
        : KilledDriver("Crashgame",
                       {{"cut.bin", patterned(damagedFileSize, 11)},
                        {"removed.bin", patterned(damagedFileSize, 12)},
                        {"kept.bin", patterned(damagedFileSize, 13)}},
                       2) {}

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
    const Run first = runDriver(killAfterLine("report DOWNLOADING Downloading removed.bin...", 400));
    ASSERT_TRUE(first.killed) << ::testing::PrintToString(first.lines);
    expectResumeFileTrue();

    // The allocation after the damage has twelve blocks: four to give cut.bin its size again and
    // eight for removed.bin.
    std::uniform_int_distribution<int> block(1, 12);
    std::uniform_int_distribution<int> delay(0, 300);
    for (int round = 0; round < 10; ++round) {
        damage();
        const Run run =
            round % 2 == 0
                ? runDriver(neverKill, {"--die-at-block", std::to_string(block(random))})
                : runDriver(killAfterLine("report DOWNLOADING Downloading cut.bin...", delay(random)));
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
              "Crashgame",
              {{"first.bin", patterned(8 * 1024 * 1024, 21)}, {"second.bin", patterned(64 * 1024, 22)}}, 2) {}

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
    expectTargetFilesWhole();
}

} // namespace
} // namespace transfer
