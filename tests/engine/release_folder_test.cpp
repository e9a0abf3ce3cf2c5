// The release's folder under the application-data folder: the engine's own is taken in whatever
// state a run left it, another program's folder of the same name is refused and left as it is.

#include "path_rules.h"
#include "session_fixture.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The system's disk, with every call that could change a file written down in order, by path
// where the call names one. Told to, it refuses to create a file of one name, and it calls back
// before each reservation.
class RecordingDisk : public platform::Disk {
public:
    std::intptr_t createNew(const std::string& path) override {
        record("create " + path);
        return fs::path(path).filename() == refusedName ? -1 : Disk::createNew(path);
    }
    std::intptr_t createForWrite(const std::string& path) override {
        record("create for write " + path);
        return Disk::createForWrite(path);
    }
    std::intptr_t createPrivate(const std::string& path) override {
        record("create private " + path);
        return Disk::createPrivate(path);
    }
    std::intptr_t openForPositionalWrite(const std::string& path) override {
        record("open " + path);
        return Disk::openForPositionalWrite(path);
    }
    bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) override {
        record("write");
        return Disk::writeAt(file, data, length, position);
    }
    bool reserveAt(std::intptr_t file, const char* filler, std::size_t length,
                   std::int64_t position) override {
        record("reserve");
        if (atReservation)
            atReservation();
        return Disk::reserveAt(file, filler, length, position);
    }
    bool cut(std::intptr_t file, std::int64_t size) override {
        record("cut");
        return Disk::cut(file, size);
    }
    bool replace(const std::string& from, const std::string& to) override {
        record("replace " + from + " " + to);
        return Disk::replace(from, to);
    }
    bool forceFolderOf(const std::string& path) override {
        record("force folder of " + path);
        return Disk::forceFolderOf(path);
    }
    void remove(const std::string& path) override {
        record("remove " + path);
        Disk::remove(path);
    }

    std::vector<std::string> recorded() {
        const std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::string refusedName;
    std::function<void()> atReservation;

private:
    void record(const std::string& event) {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

// Every entry under folder, the folder itself included, with what it holds and when it was last
// written: a file's bytes, or what else it is (a FIFO is not opened, which would wait).
std::map<std::string, std::string> snapshot(const std::string& folder) {
    const auto seen = [](const fs::path& path) {
        const fs::file_status status = fs::symlink_status(path);
        const std::string what = fs::is_symlink(status)     ? "link"
                                 : fs::is_directory(status) ? "folder"
                                 : fs::is_fifo(status)      ? "fifo"
                                                            : TempDir::readFile(path.string());
        return what + " written " + std::to_string(fs::last_write_time(path).time_since_epoch().count());
    };
    std::map<std::string, std::string> entries{{".", seen(folder)}};
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries[entry.path().lexically_relative(folder).string()] = seen(entry.path());
    return entries;
}

const std::string data1(1024, '1');
const std::string data2(3072, '2');

// The resume file that the engine writes for a release of this name and version whose files lie
// in folder, every byte counted.
std::string ourResumeFile(const std::string& folder, const std::string& gameName, int version) {
    DownloadInfo release;
    release.setGameName(gameName);
    release.setInstaller("setup.exe");
    release.setVersion(version);
    release.setTempFolder(folder);
    for (const auto& [name, content] : {std::pair{"data1.bin", data1}, std::pair{"data2.bin", data2}}) {
        auto file = std::make_unique<FileInfo>(name, std::string("http://127.0.0.1/") + name,
                                               static_cast<std::int64_t>(content.size()), "");
        file->createChunks();
        file->setTempFile(release.targetFilePath(name));
        for (const auto& chunk : file->chunks) {
            chunk->downloaded = file->chunkByteCount(*chunk);
            file->addDownloadedBytes(chunk->downloaded);
        }
        release.files.push_back(std::move(file));
    }
    release.updateTotals();
    TempDir scratch;
    release.save(scratch.file("download.json"));
    return TempDir::readFile(scratch.file("download.json"));
}

// The helpers are public, for the cases that leave a folder in a state.
class ReleaseFolder : public SessionTest {
public:
    ReleaseFolder() {
        server.setFile("/data1.bin", data1);
        server.setFile("/data2.bin", data2);
    }
    ~ReleaseFolder() override {
        if (engine)
            engine->waitForWorkToStop();
    }

    // A new start of the application, over a recording disk that meddle may set up, to the end of
    // its bootstrap.
    void start(const std::function<void(RecordingDisk&)>& meddle = {}) {
        log.reset();
        engine.reset();
        disk = std::make_unique<RecordingDisk>();
        if (meddle)
            meddle(*disk);
        makeEngine();
        engine->disk = disk.get();
        runBootstrap();
    }
    // DOWNLOAD or RESUME, in the folder proposed, to the task's end.
    void download() {
        engine->startDownload();
        ASSERT_TRUE(log->waitFor([](const std::vector<ReportLog::Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(),
                               [](const ReportLog::Entry& entry) { return entry.info.progress == "Done."; });
        }));
        engine->waitForWorkToStop();
    }

    std::string inRelease(const std::string& name) const { return releaseFolder() + "/" + name; }
    std::string mark() const { return inRelease(pathrules::releaseFolderMark); }
    using SessionTest::releaseFolder;
    using SessionTest::serveManifest;
    RecordingDisk& recording() { return *disk; }
    Ferrymark& running() { return *engine; }

    // A first run that downloads the whole release into the folder proposed.
    void downloadWhole() {
        start();
        ASSERT_EQ(engine->getProgressState(), "DOWNLOADREADY");
        download();
        ASSERT_EQ(engine->getProgressState(), "INSTALLERREADY");
    }

protected:
    std::unique_ptr<RecordingDisk> disk;
};

// A new folder bears the mark before anything else is written in it, and the mark reaches the
// disk at once.
TEST_F(ReleaseFolder, IsMarkedAsTheEnginesOwnBeforeAnythingElseIsWrittenInIt) {
    start();
    ASSERT_EQ(engine->getProgressState(), "DOWNLOADREADY");
    EXPECT_EQ(disk->recorded(), (std::vector<std::string>{"create " + mark(), "force folder of " + mark()}));
    EXPECT_EQ(TempDir::readFile(mark()), "");
}

struct ForeignFolder {
    const char* name;
    // The folder's files, given the folder.
    std::function<std::map<std::string, std::string>(const std::string& folder)> files;
    std::vector<std::string> fifos = {};
};

void PrintTo(const ForeignFolder& c, std::ostream* out) {
    *out << c.name;
}

class ForeignReleaseFolder : public ReleaseFolder, public ::testing::WithParamInterface<ForeignFolder> {};

// Another program's folder that bears the release's name, as a manifest written by anyone on the
// line may name it: nothing in it is written, cut, removed or read as the release's own.
TEST_P(ForeignReleaseFolder, IsRefusedAndLeftAsItIs) {
    fs::create_directory(releaseFolder());
    for (const auto& [name, content] : GetParam().files(releaseFolder()))
        TempDir::writeFile(inRelease(name), content);
    for (const std::string& name : GetParam().fifos)
        ASSERT_EQ(::mkfifo(inRelease(name).c_str(), 0644), 0);
    const std::map<std::string, std::string> before = snapshot(releaseFolder());

    start();

    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", "INITIALIZING"),
                                                      report("Getting installer data...", "INITIALIZING"),
                                                      report("Initialization failed!", "INITIALIZING")}));
    EXPECT_EQ(engine->getProgressState(), "INITIALIZING");
    EXPECT_EQ(disk->recorded(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(releaseFolder()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ForeignReleaseFolder,
    ::testing::Values(ForeignFolder{"FilesOfTheReleasesNames",
                                    [](const std::string&) {
                                        return std::map<std::string, std::string>{
                                            {"data1.bin", "their list of defaults"},
                                            {"data2.bin", "their launcher"},
                                            {"settings.ini", "[theirs]"}};
                                    }},
                      ForeignFolder{"AResumeFileOfItsOwn",
                                    [](const std::string&) {
                                        return std::map<std::string, std::string>{
                                            {"download.json", R"({"theirs": true})"},
                                            {"data1.bin", "theirs"}};
                                    }},
                      // An earlier build of the engine, led into the folder, left this release's resume file
                      // among the program's files. Of another version, the files it lists would be deleted.
                      ForeignFolder{"OurResumeFileOfThisVersionAmongItsFiles",
                                    [](const std::string& folder) {
                                        return std::map<std::string, std::string>{
                                            {"download.json", ourResumeFile(folder, "Game", 2)},
                                            {"data1.bin", data1},
                                            {"mimeapps.list", "theirs"}};
                                    }},
                      ForeignFolder{"OurResumeFileOfAnotherVersionAmongItsFiles",
                                    [](const std::string& folder) {
                                        return std::map<std::string, std::string>{
                                            {"download.json", ourResumeFile(folder, "Game", 1)},
                                            {"data1.bin", "theirs"},
                                            {"data2.bin", "theirs too"},
                                            {"mimeapps.list", "theirs"}};
                                    }},
                      // Read, a FIFO would wait for a writer.
                      ForeignFolder{"AFifoNamedAsOurResumeFile",
                                    [](const std::string&) {
                                        return std::map<std::string, std::string>{{"data1.bin", "theirs"}};
                                    },
                                    {"download.json"}},
                      ForeignFolder{"OurResumeFileOfAnotherRelease",
                                    [](const std::string& folder) {
                                        return std::map<std::string, std::string>{
                                            {"download.json", ourResumeFile(folder, "Other", 2)}};
                                    }}),
    [](const ::testing::TestParamInfo<ForeignFolder>& info) { return std::string(info.param.name); });

// A folder of the release's name that another program made after the start, in place of the
// engine's own: the download writes nothing in it.
TEST_F(ReleaseFolder, PutInPlaceOfTheEnginesOwnAfterTheStartIsNotDownloadedInto) {
    start();
    ASSERT_EQ(engine->getProgressState(), "DOWNLOADREADY");
    fs::remove_all(releaseFolder());
    fs::create_directory(releaseFolder());
    TempDir::writeFile(inRelease("data1.bin"), "their list of defaults");
    const std::map<std::string, std::string> before = snapshot(releaseFolder());
    log->clear();

    engine->startDownload();

    ASSERT_TRUE(log->waitFor([](const std::vector<ReportLog::Entry>& entries) {
        return !entries.empty() && entries.back().stateWord == StateWord::DownloadReady;
    }));
    engine->waitForWorkToStop();
    EXPECT_EQ(log->stateRoad().back(), "DOWNLOADREADY:Download folder is invalid!");
    EXPECT_EQ(snapshot(releaseFolder()), before);
}

// The engine's own folder as a first run, and what happened after it, left it; the next start
// takes it and the download ends with the release whole.
struct OwnFolder {
    const char* name;
    std::function<void(ReleaseFolder&)> leave;
    const char* stateAtStart; // of the next start
};

void PrintTo(const OwnFolder& c, std::ostream* out) {
    *out << c.name;
}

class OwnReleaseFolder : public ReleaseFolder, public ::testing::WithParamInterface<OwnFolder> {};

TEST_P(OwnReleaseFolder, IsTakenAndTheDownloadEndsWithTheReleaseWhole) {
    GetParam().leave(*this);
    if (HasFatalFailure())
        return;
    const bool usersFile = fs::exists(inRelease("notes.txt"));

    start();
    ASSERT_EQ(engine->getProgressState(), GetParam().stateAtStart) << ::testing::PrintToString(windowView());
    EXPECT_EQ(log->texts().back(), "Initialization done.");
    if (engine->getProgressState() != "INSTALLERREADY")
        download();

    EXPECT_EQ(engine->getProgressState(), "INSTALLERREADY");
    EXPECT_EQ(TempDir::readFile(inRelease("data1.bin")), data1);
    EXPECT_EQ(TempDir::readFile(inRelease("data2.bin")), data2);
    EXPECT_EQ(TempDir::readFile(mark()), "");
    if (usersFile) {
        EXPECT_EQ(TempDir::readFile(inRelease("notes.txt")), "the user's");
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, OwnReleaseFolder,
    ::testing::Values(
        // As a kill between the folder's making and its mark leaves it: an empty folder.
        OwnFolder{"MadeAndNotYetMarked",
                  [](ReleaseFolder& test) {
                      test.start(
                          [](RecordingDisk& disk) { disk.refusedName = pathrules::releaseFolderMark; });
                      ASSERT_EQ(test.running().getProgressState(), "INITIALIZING");
                      ASSERT_TRUE(fs::is_directory(test.releaseFolder()));
                      ASSERT_TRUE(fs::is_empty(test.releaseFolder()));
                  },
                  "DOWNLOADREADY"},
        // A stop in the allocation saves nothing: no resume file, the files part allocated.
        OwnFolder{"StoppedInTheAllocation",
                  [](ReleaseFolder& test) {
                      test.start();
                      ASSERT_EQ(test.running().getProgressState(), "DOWNLOADREADY");
                      test.recording().atReservation = [&test] { test.running().stopDownload(); };
                      test.download();
                      ASSERT_EQ(test.running().getProgressState(), "RESUMEREADY");
                      ASSERT_FALSE(fs::exists(test.inRelease("download.json")));
                      ASSERT_TRUE(fs::exists(test.inRelease("data1.bin")));
                  },
                  "DOWNLOADREADY"},
        // The next version's start deleted the old files and the resume file; nothing was
        // downloaded after that.
        OwnFolder{"AfterAVersionChangeRemovedTheResumeFile",
                  [](ReleaseFolder& test) {
                      test.downloadWhole();
                      test.serveManifest(3);
                      test.start();
                      ASSERT_EQ(test.running().getProgressState(), "DOWNLOADREADY");
                      ASSERT_FALSE(fs::exists(test.inRelease("download.json")));
                  },
                  "DOWNLOADREADY"},
        // Removed after the start: the download makes it again, marked before it writes there.
        OwnFolder{"RemovedBeforeTheDownloadAndMadeAgainByIt",
                  [](ReleaseFolder& test) {
                      test.start();
                      ASSERT_EQ(test.running().getProgressState(), "DOWNLOADREADY");
                      fs::remove_all(test.releaseFolder());
                      test.download();
                      ASSERT_EQ(test.running().getProgressState(), "INSTALLERREADY");
                      ASSERT_TRUE(fs::exists(test.mark()));
                  },
                  "INSTALLERREADY"},
        OwnFolder{"WithAFileOfTheUsersLeftInIt",
                  [](ReleaseFolder& test) {
                      test.downloadWhole();
                      TempDir::writeFile(test.inRelease("notes.txt"), "the user's");
                  },
                  "INSTALLERREADY"},
        OwnFolder{"WithAFileOfTheUsersAfterAVersionChange",
                  [](ReleaseFolder& test) {
                      test.downloadWhole();
                      TempDir::writeFile(test.inRelease("notes.txt"), "the user's");
                      test.serveManifest(3);
                  },
                  "DOWNLOADREADY"},
        OwnFolder{"AfterTheUserDeletedTheResumeFile",
                  [](ReleaseFolder& test) {
                      test.downloadWhole();
                      fs::remove(test.inRelease("download.json"));
                  },
                  "DOWNLOADREADY"},
        // Made by a build that left no mark: the release's files, its resume file, a save cut
        // short and the copy that INSTALL made of the installer.
        OwnFolder{"MadeByAnEarlierBuild",
                  [](ReleaseFolder& test) {
                      test.downloadWhole();
                      fs::remove(test.mark());
                      TempDir::writeFile(test.inRelease("download.json.tmp"), "{\"files\": [");
                      TempDir::writeFile(test.inRelease("setup.exe"), "copied");
                  },
                  "INSTALLERREADY"}),
    [](const ::testing::TestParamInfo<OwnFolder>& info) { return std::string(info.param.name); });

} // namespace
