/*
 * Exercises the engine's download task: the allocation that gives each target file its size block
 * by block and reports after each block, the checks that end it early (folder, free space, links,
 * failed reservations), stops during allocation and transfer, and the progress ticks. DownloadTask
 * adds a ReportLog on the engine and polling helpers to ReleaseTest. A test fills
 * engine->downloadInfo, puts content on the test server, may swap engine->disk for a ChosenDisk,
 * starts the task and waits for the state road, the log's list of "STATE:text" steps, to reach a
 * given end. Tests that need a file system of their own mount one and skip when mounting is
 * refused.
 */
#include "counts_at_blocks.h"
#include "transfer_fixture.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

namespace transfer {
namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// One mebibyte. Blocks of the allocation are 4 MiB, so the expected counts below are written in
// this unit.
constexpr std::uint64_t MiB = 1024 * 1024;

// Reports carry byte counts as float KiB. Adding 0.5 before truncation rounds to the nearest byte,
// e.g. 4096.009765625 KiB gives 4194314.
std::uint64_t bytesOf(float kib) {
    return static_cast<std::uint64_t>(static_cast<double>(kib) * 1024.0 + 0.5);
}

// Bytes this process has handed to write calls so far, to files and sockets alike.
std::uint64_t bytesWritten() {
    // Reads the "wchar:" line of /proc/self/io and returns 0 when it is not found. The server runs
    // in this process, so its socket writes are counted too.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// A file system of its own on a folder for the length of a test; not mounted where the test
// may not mount one.
class ScratchFileSystem {
public:
    // mount(2) needs privilege, so an unprivileged run leaves mounted false, and failure holds
    // strerror's text for the skip message.
    ScratchFileSystem(const std::string& folder, const std::string& type, const std::string& options)
        : folder(folder) {
        Poco::File(folder).createDirectories();
        mounted = ::mount("ferrymark-test", folder.c_str(), type.c_str(), MS_NOSUID | MS_NODEV,
                          options.c_str()) == 0;
        if (!mounted)
            failure = std::strerror(errno);
    }
    // MNT_DETACH unmounts lazily, so files that are still open do not keep the mount in place.
    ~ScratchFileSystem() {
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
    // Copies are deleted because a copy would unmount the same folder a second time.
    ScratchFileSystem(const ScratchFileSystem&) = delete;
    ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

    bool mounted;
    std::string failure;

private:
    std::string folder;
};

// Bytes free on the file system that holds the folder.
std::uint64_t freeBytes(const std::string& folder) {
    // f_bavail counts the blocks that an unprivileged process may use, times the fragment size, so
    // it is the room a download can take.
    struct statvfs status {};
    ::statvfs(folder.c_str(), &status);
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

// The system's disk with a chosen answer for the free space, and reservations that fail when told.
class ChosenDisk : public platform::Disk {
public:
    // Records the folder asked about and returns the chosen answer. std::nullopt stands for a disk
    // that cannot tell its free space, and the default of the largest value lets every release
    // fit.
    std::optional<std::uint64_t> freeSpace(const std::string& folder) override {
        asked = folder;
        return free;
    }
    // When failReservations is set, this answers false without calling the base, so nothing is
    // written.
    bool reserveAt(std::intptr_t file, const char* filler, std::size_t length,
                   std::int64_t position) override {
        return !failReservations && Disk::reserveAt(file, filler, length, position);
    }

    std::optional<std::uint64_t> free = std::numeric_limits<std::uint64_t>::max();
    bool failReservations = false;
    // The folder whose free space was asked last.
    std::string asked;
};

class DownloadTask : public ReleaseTest {
protected:
    // The log must outlive the task that reports to it.
    ~DownloadTask() override { engine->waitForWorkToStop(); }

    // Polls the road every 10 ms for the step anywhere in it, not only as the last step, and
    // answers false when the timeout passes first.
    bool waitForRoad(const std::string& step, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> steps = log.stateRoad();
            if (std::find(steps.begin(), steps.end(), step) != steps.end())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The condition is checked before any sleep, so one that already holds returns at once. The
    // check runs every 5 ms until the deadline has passed.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The prepared counts of the allocation's block reports.
    std::vector<std::uint64_t> blockReports() const {
        // The first "Initializing temporary files..." report announces the state and carries no
        // block, so it is skipped. Every later one is the prepared total after a block, e.g.
        // OneFullBlock gives 4194304 and then 4194314.
        std::vector<std::uint64_t> counts;
        bool first = true;
        for (const ProgressInfo& info : log.reports()) {
            if (info.progress != "Initializing temporary files...")
                continue;
            if (!first)
                counts.push_back(bytesOf(info.downloadedBytes));
            first = false;
        }
        return counts;
    }

    // Sends the content in 1024-byte pieces with pauses, so a transfer lasts long enough to be
    // stopped part of the way. The content is captured by value because the handler outlives this
    // call.
    void serveSlowly(const std::string& path, const std::string& content, int pauseMs = 20) {
        server.setHandler(path, [content, pauseMs](HTTPServerRequest& request, HTTPServerResponse& response) {
            trickle(request, response, content, 1024, pauseMs);
        });
    }

    // Runs a whole download and waits for its end at completion.
    void downloadToTheEnd() {
        // Both waits are needed: the Done step can be logged before the task has cleared running.
        engine->startDownload();
        ASSERT_TRUE(waitForRoad("INSTALLERREADY:Done.")) << ::testing::PrintToString(log.stateRoad());
        ASSERT_TRUE(waitUntil([&] { return !engine->running; }));
    }

    // A file of the release that is declared, not served.
    void addDeclaredFile(const std::string& name, std::int64_t size) {
        // Unlike addFile, nothing is served for it, so its size may be far past any disk, e.g. 1
        // << 62.
        engine->downloadInfo.files.push_back(
            std::make_unique<FileInfo>(name, server.url("/" + name), size, ""));
        engine->downloadInfo.files.back()->createChunks();
        engine->downloadInfo.updateTotals();
    }

    // Built after the ReleaseTest base, so *engine already exists.
    ReportLog log{*engine};
    ChosenDisk chosenDisk;
};

// One way a task ends without transferring anything.
struct EndCase {
    std::string name;
    std::string folder; // "" none, "file" a plain file in the way, "fine" a usable folder
    std::vector<std::string> road;
    // Whether engine->running is still set once the road has reached its end.
    bool runningAfter;
};

void PrintTo(const EndCase& end, std::ostream* out) {
    *out << end.name;
}

class TaskEnds : public DownloadTask, public ::testing::WithParamInterface<EndCase> {};

// The running state is waited for separately because the road can reach its last step before
// running settles.
TEST_P(TaskEnds, WithoutFilesOrFolder) {
    const EndCase& end = GetParam();
    // The task begins from ResumeReady, so NoFolder ends in RESUMEREADY.
    engine->setProgressState(StateWord::ResumeReady);
    if (end.folder.empty())
        engine->downloadInfo.setTempFolder("");
    // A plain file at the folder's path stops the folder from being created.
    if (end.folder == "file")
        TempDir::writeFile(targetFolder(), "in the way");

    engine->startDownload();

    ASSERT_TRUE(waitForRoad(end.road.back()));
    ASSERT_TRUE(waitUntil([&] { return engine->running == end.runningAfter; }));
    EXPECT_EQ(log.stateRoad(), end.road);
    if (end.folder.empty()) {
        EXPECT_FALSE(Poco::File(targetFolder()).exists());
    }
    if (end.folder == "fine") {
        EXPECT_TRUE(Poco::File(targetFolder()).isDirectory());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaskEnds,
    ::testing::Values(EndCase{"NoFolder", "", {"RESUMEREADY:Download folder is invalid!"}, true},
                      EndCase{
                          "FolderCannotBeMade", "file", {"DOWNLOADREADY:Download folder is invalid!"}, true},
                      EndCase{"EmptyFileList",
                              "fine",
                              {"INITIALIZINGFILES:Initializing temporary files...", "INSTALLERREADY:Done."},
                              false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// What stands at the target path of game.bin before the task starts.
enum class Present { Missing, Full, ShorterWith3MiBCounted, Longer };

// One allocation case. The counts in blocks are cumulative and include bytes already in place.
struct AllocationCase {
    std::string name;
    std::uint64_t size;
    Present present;
    bool oldTempFile;
    std::vector<std::uint64_t> blocks; // prepared counts; a 10-byte missing file always follows
};

void PrintTo(const AllocationCase& allocation, std::ostream* out) {
    *out << allocation.name;
}

class Allocation : public DownloadTask, public ::testing::WithParamInterface<AllocationCase> {};

// tail.bin is added after game.bin, so every row's last block count is 10 bytes above the one
// before. OneByteOverABlock has 4194305 bytes: a full block at 4194304, one byte at 4194305, then
// the tail at 4194315.
TEST_P(Allocation, GivesEveryFileItsSizeAndTheTransferCompletesIt) {
    const AllocationCase& row = GetParam();
    const std::string source = patterned(row.size, 3);
    const std::string tail = patterned(10, 4);
    server.setFile("/game.bin", source);
    server.setFile("/tail.bin", tail);
    FileInfo& file = addFile("game.bin", source);
    addFile("tail.bin", tail);
    const std::string elsewhere = dir.file("elsewhere");
    switch (row.present) {
    case Present::Missing:
        break;
    // Every chunk is completed and counted, so no range of game.bin needs to be requested.
    case Present::Full: {
        std::string target(source.size(), '\0');
        for (std::size_t i = 0; i < file.chunks.size(); ++i)
            completeChunk(file, i, target, source);
        placeTarget(file, target);
        break;
    }
    // Each chunk counts min(its size, 3 MiB minus its start), and a chunk that starts past 3 MiB
    // gets 0 through the max. The counted bytes are then a prefix of exactly 3 MiB.
    case Present::ShorterWith3MiBCounted:
        placeTarget(file, source.substr(0, 3 * MiB));
        for (const auto& chunk : file.chunks) {
            const std::int64_t counted = std::min<std::int64_t>(
                file.chunkByteCount(*chunk), static_cast<std::int64_t>(3 * MiB) - chunk->start);
            chunk->downloaded = std::max<std::int64_t>(counted, 0);
            file.addDownloadedBytes(chunk->downloaded);
        }
        engine->downloadInfo.updateDownloadedBytes();
        ASSERT_EQ(engine->downloadInfo.downloadedBytes, 3 * MiB);
        break;
    case Present::Longer:
        // 50 bytes past the size. The file is expected to be cut back, since the digest must match
        // the source.
        placeTarget(file, source + std::string(50, 'x'));
        break;
    }
    // A temp file in another existing folder has to be used where it is, not moved into the target
    // folder.
    if (row.oldTempFile) {
        Poco::File(elsewhere).createDirectories();
        file.setTempFile(elsewhere + "/game.bin");
    }

    downloadToTheEnd();

    EXPECT_EQ(blockReports(), row.blocks);
    const std::string expectedPath = (row.oldTempFile ? elsewhere : targetFolder()) + "/game.bin";
    EXPECT_EQ(file.tempFile(), expectedPath);
    EXPECT_EQ(fileDigest(expectedPath), digest(source));
    EXPECT_EQ(fileDigest(targetFolder() + "/tail.bin"), digest(tail));
    if (row.oldTempFile) {
        EXPECT_FALSE(Poco::File(targetFolder() + "/game.bin").exists());
    }
    if (row.present == Present::Full) {
        EXPECT_TRUE(server.requests("/game.bin").empty());
    }
    // These counts are to be forgotten before the file is written, so every Downloading report
    // shows 0 bytes for it.
    if (row.present == Present::ShorterWith3MiBCounted) {
        for (const ProgressInfo& info : log.reports()) {
            if (info.progress == "Downloading game.bin...") {
                EXPECT_EQ(bytesOf(info.downloadedBytes), 0u);
            }
        }
    }
    // At the end every byte of both files is counted: the row's size plus the tail's 10.
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, row.size + 10);
}

// A file that is already whole or too long needs no block of its own: PresentAtFullSize has the
// single count 110, its 100 bytes and the tail's 10 together. An empty file gives no block, so
// EmptyFile has only the tail's 10.
INSTANTIATE_TEST_SUITE_P(
    Table, Allocation,
    ::testing::Values(AllocationCase{"OneFullBlock", 4194304, Present::Missing, false, {4194304, 4194314}},
                      AllocationCase{
                          "OneByteOverABlock", 4194305, Present::Missing, false, {4194304, 4194305, 4194315}},
                      AllocationCase{"EmptyFile", 0, Present::Missing, false, {10}},
                      AllocationCase{"PresentAtFullSize", 100, Present::Full, false, {110}},
                      AllocationCase{"ShorterWithBytesCounted",
                                     4 * MiB,
                                     Present::ShorterWith3MiBCounted,
                                     false,
                                     {4 * MiB, 4 * MiB + 10}},
                      AllocationCase{"Longer", 100, Present::Longer, false, {110}},
                      AllocationCase{"OldTempFileKept", 100, Present::Missing, true, {100, 110}}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

// A failure set up before the start, with the report text it must end with after "RESUMEREADY:".
struct RestingFailure {
    std::string name;
    std::function<void(FileInfo& file, const std::string& folder, ChosenDisk& disk)> arrange;
    std::string report;
};

void PrintTo(const RestingFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class FailuresEndResting : public DownloadTask, public ::testing::WithParamInterface<RestingFailure> {};

// Each case uses a 100-byte game.bin. The disk is swapped before arrange runs, so a case can
// change it.
TEST_P(FailuresEndResting, WithAReportThatNamesTheFile) {
    const std::string source = patterned(100);
    server.setFile("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);
    engine->disk = &chosenDisk;
    GetParam().arrange(file, targetFolder(), chosenDisk);

    engine->startDownload();

    const std::string end = "RESUMEREADY:" + GetParam().report;
    ASSERT_TRUE(waitForRoad(end)) << ::testing::PrintToString(log.stateRoad());
    // Waits past a second, so any later periodic report would be logged before the last entry is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(log.stateRoad().back(), end);
    EXPECT_EQ(log.entries().back().info.progress.toStdString(), GetParam().report) << "a tick after the end";
    EXPECT_EQ(engine->getProgressState(), StateWord::ResumeReady);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailuresEndResting,
    ::testing::Values(
        RestingFailure{"TargetFolderGone",
                       [](FileInfo& file, const std::string& folder, ChosenDisk&) {
                           // The parent folder "gone" is never made.
                           file.setTempFile(folder + "/gone/game.bin");
                       },
                       "Failed initializing game.bin!!."},
        RestingFailure{"FolderInPlaceOfTheFile",
                       [](FileInfo&, const std::string& folder, ChosenDisk&) {
                           // A folder at the file's own path, which cannot be opened as a file.
                           Poco::File(folder + "/game.bin").createDirectories();
                       },
                       "Failed initializing game.bin!!."},
        RestingFailure{"DeviceInPlaceOfTheFile",
                       [](FileInfo& file, const std::string&, ChosenDisk&) { file.setTempFile("/dev/full"); },
                       "Failed initializing game.bin!!."},
        RestingFailure{"AllocationWriteFails",
                       [](FileInfo&, const std::string&, ChosenDisk& disk) { disk.failReservations = true; },
                       "Failed initializing game.bin!!."},
        RestingFailure{
            "SchemeNeitherHttpNorHttps",
            [](FileInfo& file, const std::string&, ChosenDisk&) { file.setUrl("ftp://127.0.0.1/game.bin"); },
            "Failed downloading game.bin!!."}),
    [](const ::testing::TestParamInfo<RestingFailure>& info) { return info.param.name; });

enum class Ground { TestFolder, WithoutReservation };

class Reservation : public DownloadTask, public ::testing::WithParamInterface<Ground> {};

// fresh.bin is wholly missing and shorter.bin has 3 MiB + 7 bytes present. The counts 4, 8 and 9
// MiB + 5 come from fresh.bin's three blocks, and 15 MiB + 5 from the one block that completes
// shorter.bin.
TEST_P(Reservation, GivesFilesThatReadAsZerosAndPassTheResumeCheck) {
    std::optional<ScratchFileSystem> ramfs;
    if (GetParam() == Ground::WithoutReservation) {
        // ramfs cannot reserve space, so every block is written from the buffer.
        ramfs.emplace(targetFolder(), "ramfs", "");
        if (!ramfs->mounted)
            GTEST_SKIP() << "cannot mount a ramfs here (" << ramfs->failure
                         << "), so writing the filler goes untested";
    }
    FileInfo& fresh = addFile("fresh.bin", std::string(9 * MiB + 5, '\0'));
    FileInfo& shorter = addFile("shorter.bin", std::string(6 * MiB, '\0'));
    const std::string present = patterned(3 * MiB + 7, 5);
    placeTarget(shorter, present);
    // A stop right after the last block ends the task before any request.
    QObject::connect(
        engine.get(), &Ferrymark::progressInfo, engine.get(),
        [this](const QVariant& info) {
            const ProgressInfo report = info.value<ProgressInfo>();
            // The last block's report carries the total of 15 MiB + 5. DirectConnection runs this
            // in the reporting thread, so running is cleared before the task could send a request.
            if (report.progress == "Initializing temporary files..." &&
                bytesOf(report.downloadedBytes) == engine->downloadInfo.totalDownloadSize)
                engine->running = false;
        },
        Qt::DirectConnection);
    // The baseline for the write count, taken after the test's own files are written.
    const std::uint64_t writtenBefore = bytesWritten();

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Done.")) << ::testing::PrintToString(log.stateRoad());
    const std::uint64_t written = bytesWritten() - writtenBefore;
    EXPECT_EQ(blockReports(), (std::vector<std::uint64_t>{4 * MiB, 8 * MiB, 9 * MiB + 5, 15 * MiB + 5}));
    EXPECT_EQ(fileDigest(fresh.tempFile()), digest(std::string(9 * MiB + 5, '\0')));
    EXPECT_EQ(fileDigest(shorter.tempFile()), digest(present + std::string(6 * MiB - present.size(), '\0')));
    // Only these bytes need to be allocated, since the present prefix already stands in
    // shorter.bin.
    const std::uint64_t missing = 15 * MiB + 5 - present.size();
    if (GetParam() == Ground::TestFolder) {
        // Reserving space writes almost nothing, so under an eighth of the missing bytes is
        // allowed. On ramfs, every missing byte must pass through write calls.
        EXPECT_LT(written, missing / 8) << "the blocks were written, not reserved";
    } else {
        EXPECT_GE(written, missing);
    }

    // With the log cleared, verifyFiles must report nothing, so the allocated files pass the
    // resume check as they are.
    log.clear();
    engine->verifyFiles();
    EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
}

INSTANTIATE_TEST_SUITE_P(Grounds, Reservation,
                         ::testing::Values(Ground::TestFolder, Ground::WithoutReservation),
                         [](const ::testing::TestParamInfo<Ground>& info) {
                             return info.param == Ground::TestFolder ? "TestFolder" : "WithoutReservation";
                         });

TEST_F(DownloadTask, ABlockThatCannotBeReservedEndsTheTaskNamingTheFile) {
    // A 6 MiB tmpfs under a 12 MiB file. ChosenDisk answers the largest free space, so the size
    // check passes and the first 4 MiB block fits but the second does not.
    const ScratchFileSystem small(targetFolder(), "tmpfs", "size=6m");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.failure
                     << "), so a full disk goes untested";
    // The free space said the file fits; another program has filled the disk since.
    engine->disk = &chosenDisk;
    addFile("game.bin", std::string(12 * MiB, '\0'));

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed initializing game.bin!!."))
        << ::testing::PrintToString(log.stateRoad());
    // One block report and no request: the task ends at the block that fails.
    EXPECT_EQ(blockReports(), std::vector<std::uint64_t>{4 * MiB});
    EXPECT_TRUE(server.requests().empty());
    engine->waitForWorkToStop();
}

// The free space ChosenDisk answers, and the step the road must end with.
struct RoomCase {
    std::string name;
    std::optional<std::uint64_t> free;
    std::string end;
};

void PrintTo(const RoomCase& room, std::ostream* out) {
    *out << room.name;
}

class Room : public DownloadTask, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(Room, NothingIsCreatedCutOrReservedForAReleaseThatDoesNotFit) {
    const RoomCase& row = GetParam();
    const std::string first = patterned(100, 7);
    const std::string second = patterned(50, 8);
    server.setFile("/first.bin", first);
    server.setFile("/second.bin", second);
    // 60 bytes of first.bin and all 50 of second.bin are still to be reserved: 110.
    FileInfo& shorter = addFile("first.bin", first);
    FileInfo& missing = addFile("second.bin", second);
    placeTarget(shorter, first.substr(0, 40));
    // Only 20 of the 40 bytes on disk are counted. The 60 still to reserve for first.bin is its
    // 100 bytes less the 40 present.
    shorter.chunks[0]->downloaded = 20;
    shorter.addDownloadedBytes(20);
    engine->downloadInfo.updateDownloadedBytes();
    // OneByteShort (109) has room for first.bin's 60 but not second.bin's 50, so second.bin is
    // named. NotEvenForTheFirst (59) has no room for first.bin's 60. std::nullopt lets the release
    // proceed.
    chosenDisk.free = row.free;
    engine->disk = &chosenDisk;

    engine->startDownload();

    ASSERT_TRUE(waitForRoad(row.end)) << ::testing::PrintToString(log.stateRoad());
    engine->waitForWorkToStop();
    EXPECT_EQ(chosenDisk.asked, targetFolder());
    if (row.end == "INSTALLERREADY:Done.") {
        EXPECT_EQ(fileDigest(shorter.tempFile()), digest(first));
        EXPECT_EQ(fileDigest(missing.tempFile()), digest(second));
        return;
    }
    // After a refusal nothing is touched: first.bin keeps its 40 bytes, second.bin does not exist
    // even as a link, the count stays 20, and there are no saves and no requests.
    EXPECT_EQ(log.stateRoad(),
              (std::vector<std::string>{"INITIALIZINGFILES:Initializing temporary files...", row.end}));
    EXPECT_EQ(readPart(shorter.tempFile()), first.substr(0, 40));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing.tempFile())));
    EXPECT_EQ(shorter.chunks[0]->downloaded, 20);
    EXPECT_EQ(watch.saves(), 0);
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Room,
    ::testing::Values(RoomCase{"ExactlyEnough", 110, "INSTALLERREADY:Done."},
                      RoomCase{"OneByteShort", 109, "RESUMEREADY:Failed initializing second.bin!!."},
                      RoomCase{"NotEvenForTheFirst", 59, "RESUMEREADY:Failed initializing first.bin!!."},
                      RoomCase{"CannotTell", std::nullopt, "INSTALLERREADY:Done."}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

TEST_F(DownloadTask, AReleaseLargerThanTheDiskLeavesTheDiskAsFreeAsItWas) {
    // The system's own disk answers here, on an 8 MiB tmpfs.
    const ScratchFileSystem small(targetFolder(), "tmpfs", "size=8m");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.failure
                     << "), so the system's free space goes untested";
    addFile("data00.pak", std::string(MiB, '\0'));
    // A declared size that no disk holds. The whole release is refused before data00.pak gets a
    // block, so the free space and the empty folder stay as they were.
    addDeclaredFile("data01.pak", std::int64_t{1} << 62);
    const std::uint64_t freeBefore = freeBytes(targetFolder());

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed initializing data01.pak!!."))
        << ::testing::PrintToString(log.stateRoad());
    engine->waitForWorkToStop();
    EXPECT_EQ(freeBytes(targetFolder()), freeBefore);
    EXPECT_TRUE(std::filesystem::is_empty(targetFolder()));
    EXPECT_TRUE(blockReports().empty());
}

TEST_F(DownloadTask, ADiskWithoutALimitCannotTellItsFreeSpaceAndTakesTheRelease) {
    // A tmpfs with size=0 has no size limit, so the system disk answers std::nullopt, and a
    // release is taken without a size check.
    const ScratchFileSystem unlimited(targetFolder(), "tmpfs", "size=0");
    if (!unlimited.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << unlimited.failure
                     << "), so a disk that cannot tell its free space goes untested";
    const std::string source = patterned(100);
    server.setFile("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);

    EXPECT_EQ(platform::systemDisk().freeSpace(targetFolder()), std::nullopt);
    downloadToTheEnd();
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

// The case's name, and the size of the file the link points at.
struct LinkCase {
    std::string name;
    std::optional<std::size_t> outsideSize; // none: the link points at nothing
};

void PrintTo(const LinkCase& link, std::ostream* out) {
    *out << link.name;
}

// A link to a file outside the folder stands where a target file should.
class LinkInTheFolder : public DownloadTask, public ::testing::WithParamInterface<LinkCase> {
protected:
    // The link's destination lies in the test directory, outside the target folder.
    LinkInTheFolder() : outside(dir.file("outside.bin")) {}

    // The link at the file's target path, and the bytes of what it points at.
    void placeLink(const FileInfo& file, std::optional<std::string> bytes) {
        // kept holds the destination's bytes, or std::nullopt for a link that points at nothing.
        kept = std::move(bytes);
        if (kept)
            TempDir::writeFile(outside, *kept);
        Poco::File(targetFolder()).createDirectories();
        // The target folder is created first, since the link is made at the file's temp path
        // inside it.
        std::filesystem::create_symlink(outside, file.tempFile());
    }

    // A dangling destination must still not exist afterwards. symlink_status also sees a link left
    // there.
    void expectOutsideKept() {
        if (kept) {
            EXPECT_EQ(TempDir::readFile(outside), *kept);
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside)));
        }
    }

    const std::string outside;
    std::optional<std::string> kept;
};

TEST_P(LinkInTheFolder, FailsTheFileAndLeavesWhatItPointsAtUntouched) {
    const std::string source = patterned(5000, 2);
    server.setFile("/data00.pak", source);
    FileInfo& file = addFile("data00.pak", source);
    // The temp path is fixed before the start, so the link stands exactly where the task will
    // look.
    file.setTempFile(targetFolder() + "/data00.pak");
    const std::optional<std::size_t> outsideSize = GetParam().outsideSize;
    placeLink(file, outsideSize ? std::optional<std::string>(patterned(*outsideSize, 9)) : std::nullopt);

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed initializing data00.pak!!."))
        << ::testing::PrintToString(log.stateRoad());
    engine->waitForWorkToStop();
    expectOutsideKept();
    // The link itself is left in place, and no request is made for the file.
    EXPECT_TRUE(std::filesystem::is_symlink(file.tempFile()));
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, LinkInTheFolder,
                         ::testing::Values(LinkCase{"ToAFileOfTheFullSize", 5000},
                                           LinkCase{"ToAShorterFile", 3000}, LinkCase{"ToALongerFile", 8000},
                                           LinkCase{"ToNothing", std::nullopt}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST_F(LinkInTheFolder, PutInPlaceAfterAStopFailsTheResumeAndForgetsTheFilesBytes) {
    const std::string source = patterned(256 * 1024);
    serveSlowly("/data00.pak", source);
    FileInfo& file = addFile("data00.pak", source);
    engine->startDownload();
    // Four requests and some counted bytes mean the transfer has begun on its four connections.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4 && file.downloadedBytes > 0; }));
    engine->stopDownload();
    ASSERT_TRUE(waitForRoad("RESUMEREADY:Done."));
    engine->waitForWorkToStop();
    ASSERT_GT(file.downloadedBytes, 0);
    // The partly written file is replaced by a link to a full-size file, so its counted bytes no
    // longer stand on disk.
    std::filesystem::remove(file.tempFile());
    placeLink(file, patterned(source.size(), 9));
    server.clearRequests();
    log.clear();

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed initializing data00.pak!!."))
        << ::testing::PrintToString(log.stateRoad());
    engine->waitForWorkToStop();
    expectOutsideKept();
    EXPECT_TRUE(server.requests().empty());
    // The bytes that stood in the file went with it.
    DownloadInfo saved;
    saved.load(resumeFile());
    ASSERT_EQ(saved.files.size(), 1u);
    EXPECT_EQ(saved.files[0]->downloadedBytes, 0);
}

TEST_F(LinkInTheFolder, IsNotOpenedByTheTransferEither) {
    const std::string source = patterned(5000, 2);
    server.setFile("/data00.pak", source);
    FileInfo& file = addFile("data00.pak", source);
    file.setTempFile(targetFolder() + "/data00.pak");
    placeLink(file, patterned(source.size(), 9));
    engine->running = true;

    // downloadFile is called directly, bypassing the allocation's checks. It must throw rather
    // than open the link.
    EXPECT_THROW(engine->downloadFile(&file), Poco::Exception);

    expectOutsideKept();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTask, StopDuringAllocationEndsAfterTheBlockAndSavesOnlyAForgottenPlan) {
    FileInfo& big = addFile("big.bin", std::string(12 * MiB, '\0'));
    FileInfo& next = addFile("next.bin", std::string(5 * MiB, '\0'));
    FileInfo& counted = addFile("counted.bin", patterned(100));
    // counted.bin starts with 26 counted bytes. A stop before its file exists must forget them.
    counted.chunks[0]->downloaded = 26;
    counted.addDownloadedBytes(26);
    engine->downloadInfo.updateDownloadedBytes();
    QObject::connect(
        engine.get(), &Ferrymark::progressInfo, engine.get(),
        [this, reports = 0](const QVariant& info) mutable {
            // The second report of that text is the first block of big.bin, so the task is stopped
            // right after it.
            if (info.value<ProgressInfo>().progress == "Initializing temporary files..." && ++reports == 2)
                engine->running = false;
        },
        Qt::DirectConnection);

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Done."));
    EXPECT_EQ(log.stateRoad(), (std::vector<std::string>{"INITIALIZINGFILES:Initializing temporary files...",
                                                         "INITIALIZINGFILES:Initializing temporary files...",
                                                         "RESUMEREADY:Done."}));
    // Only big.bin's first 4 MiB block was reserved. next.bin and counted.bin were created but
    // stay empty, and the last report shows 0 bytes downloaded.
    EXPECT_EQ(blockReports(), std::vector<std::uint64_t>{4 * MiB});
    EXPECT_EQ(bytesOf(log.reports().back().downloadedBytes), 0u);
    EXPECT_EQ(Poco::File(big.tempFile()).getSize(), 4 * MiB);
    EXPECT_EQ(Poco::File(next.tempFile()).getSize(), 0u);
    EXPECT_EQ(Poco::File(counted.tempFile()).getSize(), 0u);
    EXPECT_EQ(counted.chunks[0]->downloaded, 0);
    // The one save forgot counted.bin's bytes before its file was created.
    EXPECT_EQ(watch.saves(), 1);
    DownloadInfo saved;
    saved.load(resumeFile());
    ASSERT_EQ(saved.files.size(), 3u);
    for (const auto& file : saved.files)
        EXPECT_EQ(file->downloadedBytes, 0) << file->name();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTask, AFileIsCutOrWrittenOnlyOnceTheResumeFileForgetsItsBytes) {
    const std::string source = patterned(4 * MiB, 5);
    server.setFile("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);
    placeTarget(file, source.substr(0, 3 * MiB));
    // The first chunk is counted whole while only 3 MiB stands on disk.
    file.chunks[0]->downloaded = file.chunkByteCount(*file.chunks[0]);
    file.addDownloadedBytes(file.chunks[0]->downloaded);
    engine->downloadInfo.updateDownloadedBytes();
    // countedAtBlocks watches the resume file, and its counts are compared against a single 0
    // below.
    CountsAtBlocks countedAtBlocks(*engine, resumeFile());
    // Without its folder, the resume file cannot be saved, so the task must fail before cutting or
    // writing the file.
    Poco::File(resumeFolder).remove(true);

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed initializing game.bin!!."))
        << ::testing::PrintToString(log.stateRoad());
    // The file keeps its 3 MiB, and its count in memory is already 0.
    EXPECT_EQ(Poco::File(file.tempFile()).getSize(), 3 * MiB);
    EXPECT_EQ(file.downloadedBytes, 0);

    // The plan that could not be saved is saved before the file is touched on the next start.
    makeReleaseFolder(resumeFolder);
    log.clear();
    countedAtBlocks.clear();
    // On the next start the only count seen is 0, so the plan is saved before the file is touched.
    downloadToTheEnd();
    EXPECT_EQ(countedAtBlocks.counts(), std::vector<std::int64_t>{0});
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

TEST_F(DownloadTask, BytesThatAFileWithoutChunksCountsAreForgottenBeforeItIsWritten) {
    const std::string source = patterned(100, 6);
    server.setFile("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);
    placeTarget(file, source.substr(0, 40));
    // A record as an older resume file could leave it: its bytes counted, its plan lost.
    file.chunks.clear();
    file.addDownloadedBytes(40);
    engine->downloadInfo.updateDownloadedBytes();
    // The plan is saved as it stands before the start, so the watcher begins from a document that
    // still counts the 40 bytes.
    engine->saveDownloadInfo();
    CountsAtBlocks countedAtBlocks(*engine, resumeFile());

    downloadToTheEnd();

    EXPECT_EQ(countedAtBlocks.counts(), std::vector<std::int64_t>{0});
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

TEST_F(DownloadTask, AServerThatSendsHeadsWithoutBodiesFailsTheFileAfterOneRetry) {
    // Each ranged request gets a head for its range and no body bytes.
    server.setHandler("/game.bin", [](HTTPServerRequest& request, HTTPServerResponse& response) {
        const std::string content = patterned(100);
        const auto [first, last] = requestedRange(request, static_cast<std::int64_t>(content.size()));
        sendPart(response, content, first, last, first, 0);
    });
    addFile("game.bin", patterned(100));

    engine->startDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Failed downloading game.bin!!."))
        << ::testing::PrintToString(log.stateRoad());
    // Eight requests are four connections, each tried twice.
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(DownloadTask, StopDuringTransferSavesAndANewStartFinishes) {
    const std::string source = patterned(256 * 1024);
    serveSlowly("/game.bin", source);
    FileInfo& file = addFile("game.bin", source);
    engine->startDownload();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    engine->stopDownload();

    ASSERT_TRUE(waitForRoad("RESUMEREADY:Done."));
    // A user's RESUME comes after the stopped task has returned, not within its last steps.
    engine->waitForWorkToStop();
    const std::vector<std::string> stopped = log.stateRoad();
    // The step before the final RESUMEREADY is the stopping notice.
    EXPECT_EQ(stopped.end()[-2], "DOWNLOADING:Stopping download please wait...");
    EXPECT_GT(file.downloadedBytes, 0);
    EXPECT_LT(file.downloadedBytes, static_cast<std::int64_t>(source.size()));
    EXPECT_GE(watch.saves(), 1);
    std::vector<std::string> resumeRanges;
    // The ranges a resume must ask for begin after each chunk's counted bytes, e.g. a chunk
    // starting at 0 with 1000 counted asks for "bytes=1000-" up to the chunk's end.
    for (const auto& chunk : file.chunks)
        resumeRanges.push_back("bytes=" + std::to_string(chunk->start + chunk->downloaded) + "-" +
                               std::to_string(chunk->end));

    server.clearRequests();
    // The same content is now served at full speed, so the resumed run finishes quickly.
    server.setFile("/game.bin", source);
    log.clear();
    downloadToTheEnd();

    std::vector<std::string> asked;
    for (const TestHttpServer::Request& request : server.requests())
        asked.push_back(request.range);
    // Connections may send in any order, so both lists are sorted before comparing.
    std::sort(asked.begin(), asked.end());
    std::sort(resumeRanges.begin(), resumeRanges.end());
    EXPECT_EQ(asked, resumeRanges);
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

// A stop cuts the attempts that are still waiting, and those are no failures; a chunk that has
// already failed for good still fails the file.
enum class ExitMoment { Allocation, Transfer, RightAfterStop };

class TaskExitWait : public DownloadTask, public ::testing::WithParamInterface<ExitMoment> {};

// In every case, waitForWorkToStop itself must clear running and return only after the task has
// reported its end. Afterwards, 1.2 s brings no new log entries and no new requests.
TEST_P(TaskExitWait, LastsUntilTheTaskHasEnded) {
    if (GetParam() == ExitMoment::Allocation) {
        addFile("big.bin", std::string(12 * MiB, '\0'));
        // The task waits in its first block report until the exit wait has cleared the flag.
        QObject::connect(
            engine.get(), &Ferrymark::progressInfo, engine.get(),
            [this](const QVariant& info) {
                const ProgressInfo report = info.value<ProgressInfo>();
                // Blocks the task inside its first block report. Only the exit wait's clearing of
                // running releases it, so the wait is proven to act while the task is still
                // running.
                if (report.progress == "Initializing temporary files..." && report.downloadedBytes > 0)
                    waitUntil([&] { return !engine->running; });
            },
            Qt::DirectConnection);
        engine->startDownload();
        ASSERT_TRUE(waitUntil([&] { return blockReports().size() == 1; }));
    } else {
        serveSlowly("/game.bin", patterned(256 * 1024));
        addFile("game.bin", patterned(256 * 1024));
        engine->startDownload();
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4; }));
        if (GetParam() == ExitMoment::RightAfterStop)
            engine->stopDownload();
    }

    engine->waitForWorkToStop();

    EXPECT_FALSE(engine->running);
    EXPECT_EQ(engine->getProgressState(), StateWord::ResumeReady);
    EXPECT_EQ(log.stateRoad().back(), "RESUMEREADY:Done.");
    const std::size_t entries = log.entries().size();
    const std::size_t requests = server.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(log.entries().size(), entries);
    EXPECT_EQ(server.requests().size(), requests);
}

std::string momentName(const ::testing::TestParamInfo<ExitMoment>& info) {
    switch (info.param) {
    case ExitMoment::Allocation:
        return "Allocation";
    case ExitMoment::Transfer:
        return "Transfer";
    case ExitMoment::RightAfterStop:
        break;
    }
    // RightAfterStop breaks out of the switch and is named here.
    return "RightAfterStop";
}

INSTANTIATE_TEST_SUITE_P(Moments, TaskExitWait,
                         ::testing::Values(ExitMoment::Allocation, ExitMoment::Transfer,
                                           ExitMoment::RightAfterStop),
                         momentName);

TEST_F(DownloadTask, ASecondStartWhileOneIsQueuedOrRunningStartsNothing) {
    const std::string source = patterned(256 * 1024);
    serveSlowly("/game.bin", source);
    addFile("game.bin", source);

    // Two starts back to back, then a third while the first task is transferring.
    engine->startDownload();
    engine->startDownload();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4; }));
    engine->startDownload();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // One task ran: four requests, one block for the 256 KiB file, and two INITIALIZINGFILES
    // steps, the announcement and that block.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(blockReports().size(), 1u);
    const std::vector<std::string> steps = log.stateRoad();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "INITIALIZINGFILES:Initializing temporary files..."), 2);
}

TEST_F(DownloadTask, EveryTickWhileBytesArriveCarriesThem) {
    // About 100 KiB/s over each of the four connections, a slow home line.
    const std::string source = patterned(4 * 320 * 1024);
    serveSlowly("/game.bin", source, 10);
    FileInfo& file = addFile("game.bin", source);

    downloadToTheEnd();

    // Ticks are entries with ignoreMessage set. They are collected up to the Done report.
    std::vector<float> speeds;
    for (const ReportLog::Entry& entry : log.entries()) {
        if (entry.info.progress == "Done.")
            break;
        // A loaded machine can tick before the first byte has arrived.
        if (entry.info.ignoreMessage && (entry.info.downloadedBytes > 0 || !speeds.empty()))
            speeds.push_back(entry.info.downloadSpeed);
    }
    // Every tick after the first byte must carry a speed above zero.
    ASSERT_GE(speeds.size(), 2u);
    for (const float speed : speeds)
        EXPECT_GT(speed, 0.0f) << ::testing::PrintToString(speeds);
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

TEST_F(DownloadTask, CompletionGivesOneDoneAndAtMostOneTickAfterIt) {
    const std::string source = patterned(256 * 1024);
    serveSlowly("/game.bin", source, 25);
    FileInfo& file = addFile("game.bin", source);

    downloadToTheEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const std::vector<ReportLog::Entry> entries = log.entries();
    // The Done report is the one not marked ignoreMessage. At most one tick may follow it.
    const auto done = std::find_if(entries.begin(), entries.end(), [](const ReportLog::Entry& entry) {
        return entry.info.progress == "Done." && !entry.info.ignoreMessage;
    });
    ASSERT_NE(done, entries.end());
    EXPECT_LE(entries.end() - done - 1, 1);
    for (auto after = done + 1; after != entries.end(); ++after)
        EXPECT_TRUE(after->info.ignoreMessage);
    const std::vector<std::string> texts = log.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Done."), 1);
    // At least one tick must come while the state word is still Downloading.
    const bool tickWhileDownloading = std::any_of(entries.begin(), done, [](const ReportLog::Entry& entry) {
        return entry.info.ignoreMessage && entry.stateWord == StateWord::Downloading;
    });
    EXPECT_TRUE(tickWhileDownloading);
    EXPECT_EQ(log.stateRoad(),
              (std::vector<std::string>{"INITIALIZINGFILES:Initializing temporary files...",
                                        "INITIALIZINGFILES:Initializing temporary files...",
                                        "DOWNLOADING:Downloading game.bin...", "INSTALLERREADY:Done."}));
    EXPECT_EQ(fileDigest(file.tempFile()), digest(source));
}

} // namespace
} // namespace transfer
