#include "report_log.h"
#include "transfer_fixture.h"

#include <Poco/Exception.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace transfer {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// The system's disk, with every call that decides what a power cut keeps written down in order,
// each file by its name. For each target file it keeps what a disk would hold: bytes written
// since the file's last force are on the disk only once a force succeeds; and for each resume
// document, which bytes of each target file were on the disk when it was written.
//
// Told to, it fails the next force of a file as Linux does after a write-back error: the bytes
// written to the file since its last force are gone (here they are overwritten with other bytes)
// and the force after that succeeds. Told to, it takes a target file from its path at a chosen
// moment, as a user's hand would.
class RecordingDisk : public platform::Disk {
public:
    // What stands at a target path once its file is taken from it.
    enum class Displaced {
        Nothing, // the file moved away, as with its folder
        Another  // another file of the same bytes
    };

    // sizes: each target file's name and size. failing: an event that fails whenever it comes.
    explicit RecordingDisk(const std::map<std::string, std::size_t>& sizes, std::string failing = {})
        : failing(std::move(failing)) {
        for (const auto& [name, size] : sizes)
            targets[name] = {std::vector<bool>(size), std::vector<bool>(size)};
    }

    void failNextForce(const std::string& name) {
        const std::lock_guard<std::mutex> lock(mutex);
        forceToFail.insert(name);
    }
    // Each force of the target file held waits until the other one is written to, at most a few
    // seconds; heldUntilWritten tells whether that write let it go every time.
    void holdForceUntilWritten(const std::string& held, const std::string& other) {
        const std::lock_guard<std::mutex> lock(mutex);
        forceHeld = {held, other};
    }
    bool heldUntilWritten() {
        const std::lock_guard<std::mutex> lock(mutex);
        return !heldInVain;
    }
    // The write to the target file at position throws something that is no Poco::Exception.
    void throwAtWrite(const std::string& name, std::int64_t position) {
        const std::lock_guard<std::mutex> lock(mutex);
        writeToThrow = {name, position};
    }
    // Just before the first event recorded as event, the target file at path leaves it and what
    // puts there stands in its place; none of the file's bytes are on the disk at that path then.
    void displaceAt(const std::string& event, const std::string& path, Displaced what) {
        const std::lock_guard<std::mutex> lock(mutex);
        displacement = {event, path, what};
    }

    std::intptr_t openForPositionalWrite(const std::string& path) override {
        return named(Disk::openForPositionalWrite(path), path);
    }
    std::intptr_t createForWrite(const std::string& path) override {
        record("create " + nameOf(path));
        return named(Disk::createForWrite(path), path);
    }
    bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) override {
        const std::string name = nameOf(file);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (writeToThrow == std::make_pair(name, position)) {
                writeToThrow = {};
                throw std::runtime_error("the disk went away");
            }
        }
        if (!Disk::writeAt(file, data, length, position))
            return false;
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back("write " + name);
        if (name == forceHeld.second)
            writtenOther.notify_all();
        const auto target = targets.find(name);
        if (target != targets.end()) {
            std::fill_n(target->second.written.begin() + position, length, true);
        } else {
            std::map<std::string, std::vector<bool>> onDisk;
            for (const auto& [targetName, bytes] : targets)
                onDisk[targetName] = bytes.onDisk;
            documents.push_back({std::string(data, length), onDisk, displaced});
        }
        return true;
    }
    bool force(std::intptr_t file) override {
        const std::string name = nameOf(file);
        if (!record("force " + name))
            return false;
        if (failsNow(name)) {
            lose(file, name);
            return false;
        }
        holdIfTold(name);
        if (!Disk::force(file))
            return false;
        const std::lock_guard<std::mutex> lock(mutex);
        const auto target = targets.find(name);
        if (target != targets.end()) {
            Bytes& bytes = target->second;
            for (std::size_t i = 0; i < bytes.written.size(); ++i)
                bytes.onDisk[i] = bytes.onDisk[i] || bytes.written[i];
            bytes.written.assign(bytes.written.size(), false);
        }
        return true;
    }
    bool replace(const std::string& from, const std::string& to) override {
        return record("replace " + nameOf(from) + " " + nameOf(to)) && Disk::replace(from, to);
    }
    bool forceFolderOf(const std::string& path) override {
        return record("force folder of " + nameOf(path)) && Disk::forceFolderOf(path);
    }

    struct Document {
        std::string text;
        // Which bytes of each target file were on the disk when it was written.
        std::map<std::string, std::vector<bool>> onDisk;
        // The target files taken from their paths by then.
        std::set<std::string> displaced;
    };

    std::vector<std::string> recorded() {
        const std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<Document> documentsWritten() {
        const std::lock_guard<std::mutex> lock(mutex);
        return documents;
    }

private:
    struct Bytes {
        std::vector<bool> written; // since the last force
        std::vector<bool> onDisk;
    };

    static std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
    std::string nameOf(std::intptr_t file) {
        const std::lock_guard<std::mutex> lock(mutex);
        return names.at(file);
    }
    std::intptr_t named(std::intptr_t file, const std::string& path) {
        const std::lock_guard<std::mutex> lock(mutex);
        names[file] = nameOf(path);
        return file;
    }
    // False for the call that the disk is told to fail.
    bool record(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex);
        events.push_back(event);
        if (event == displacement.event) {
            const Displacement now = displacement;
            displacement = {};
            lock.unlock();
            displace(now);
            lock.lock();
        }
        return event != failing;
    }
    struct Displacement {
        std::string event;
        std::string path;
        Displaced what = Displaced::Nothing;
    };
    void displace(const Displacement& displacement) {
        const std::string moved = displacement.path + ".moved";
        std::filesystem::rename(displacement.path, moved);
        if (displacement.what == Displaced::Another)
            std::filesystem::copy_file(moved, displacement.path);
        const std::lock_guard<std::mutex> lock(mutex);
        const std::string name = nameOf(displacement.path);
        displaced.insert(name);
        // What the file's open handles write from now on goes to the file moved away.
        for (auto& [handle, named] : names)
            if (named == name)
                named = nameOf(moved);
        Bytes& bytes = targets.at(name);
        targets[nameOf(moved)] = bytes;
        bytes.written.assign(bytes.written.size(), false);
        bytes.onDisk.assign(bytes.onDisk.size(), false);
    }
    bool failsNow(const std::string& name) {
        const std::lock_guard<std::mutex> lock(mutex);
        return forceToFail.erase(name) > 0;
    }
    void holdIfTold(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex);
        if (name != forceHeld.first)
            return;
        const std::string awaited = "write " + forceHeld.second;
        if (!writtenOther.wait_for(lock, std::chrono::seconds(3), [&] {
                return std::find(events.begin(), events.end(), awaited) != events.end();
            }))
            heldInVain = true;
    }
    // The bytes written since the last force are gone: the file holds others in their place.
    void lose(std::intptr_t file, const std::string& name) {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto target = targets.find(name);
        if (target == targets.end())
            return;
        std::vector<bool>& written = target->second.written;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (written[i])
                Disk::writeAt(file, "?", 1, static_cast<std::int64_t>(i));
        }
        written.assign(written.size(), false);
    }

    std::mutex mutex;
    std::map<std::intptr_t, std::string> names;
    std::vector<std::string> events;
    std::map<std::string, Bytes> targets;
    std::vector<Document> documents;
    const std::string failing;
    std::set<std::string> forceToFail;
    std::pair<std::string, std::int64_t> writeToThrow;
    std::pair<std::string, std::string> forceHeld;
    std::condition_variable writtenOther;
    bool heldInVain = false;
    Displacement displacement;
    std::set<std::string> displaced;
};

// What a document stores, read as a resume reads it.
std::unique_ptr<DownloadInfo> stored(const TempDir& dir, const RecordingDisk::Document& document) {
    TempDir::writeFile(dir.file("stored.json"), document.text);
    auto saved = std::make_unique<DownloadInfo>();
    saved->load(dir.file("stored.json"));
    return saved;
}

// Every byte that a document counts was on the disk when it was written.
void expectCountedBytesOnDisk(const TempDir& dir, const std::vector<RecordingDisk::Document>& documents) {
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::unique_ptr<DownloadInfo> saved = stored(dir, documents[i]);
        for (const auto& file : saved->files) {
            const std::vector<bool>& onDisk = documents[i].onDisk.at(file->name());
            for (const auto& chunk : file->chunks) {
                const auto from = onDisk.begin() + chunk->start;
                EXPECT_TRUE(std::all_of(from, from + chunk->downloaded, [](bool on) { return on; }))
                    << "document " << i << " counts " << chunk->downloaded << " bytes of " << file->name()
                    << " at " << chunk->start;
            }
        }
    }
}

class ForcedSave : public ReleaseTest {
protected:
    ForcedSave() { engine->running = true; }

    FileInfo& allocatedFile(const std::string& content) {
        server.setFile("/game.bin", content);
        FileInfo& file = addFile("game.bin", content);
        placeTarget(file, std::string(content.size(), '\0'));
        return file;
    }
};

TEST_F(ForcedSave, TheEndOfAFileForcesItsBytesThenTheDocumentThenItsFolder) {
    // Attempts too short to save on their way: the file's own save is the only one.
    const std::string source = patterned(100 * 1024);
    FileInfo& file = allocatedFile(source);
    RecordingDisk disk({{"game.bin", source.size()}});
    engine->disk = &disk;

    ASSERT_TRUE(engine->downloadFile(&file));

    std::vector<std::string> events = disk.recorded();
    const auto lastWrite = std::find(events.rbegin(), events.rend(), "write game.bin").base();
    EXPECT_EQ(
        std::vector<std::string>(lastWrite, events.end()),
        (std::vector<std::string>{"force game.bin", "create download.json.tmp", "write download.json.tmp",
                                  "force download.json.tmp", "replace download.json.tmp download.json",
                                  "force folder of download.json"}));
}

TEST_F(ForcedSave, EverySaveOnTheWayCountsOnlyForcedBytes) {
    // Chunks of 1 MiB: each attempt saves after its 513th KiB.
    const std::string source = patterned(4 * MiB, 3);
    FileInfo& file = allocatedFile(source);
    RecordingDisk disk({{"game.bin", source.size()}});
    engine->disk = &disk;

    ASSERT_TRUE(engine->downloadFile(&file));

    const std::vector<RecordingDisk::Document> documents = disk.documentsWritten();
    EXPECT_GE(documents.size(), 2u);
    expectCountedBytesOnDisk(dir, documents);
}

struct StepFailure {
    std::string event;
    bool documentWritten; // else the save fails and with it the file's transfer
};

void PrintTo(const StepFailure& step, std::ostream* out) {
    *out << step.event;
}

class FailedForce : public ForcedSave, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(FailedForce, FailsTheFile) {
    FileInfo& file = allocatedFile(patterned(100 * 1024));
    RecordingDisk disk({{"game.bin", 100 * 1024}}, GetParam().event);
    engine->disk = &disk;

    if (GetParam().documentWritten) {
        // The bytes that the force was to hold are not counted, neither saved nor in memory.
        EXPECT_FALSE(engine->downloadFile(&file));
        const std::vector<RecordingDisk::Document> documents = disk.documentsWritten();
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(stored(dir, documents[0])->files[0]->downloadedBytes, 0);
        EXPECT_EQ(file.downloadedBytes, 0);
        EXPECT_EQ(engine->downloadInfo.downloadedBytes, 0u);
    } else {
        EXPECT_THROW(engine->downloadFile(&file), Poco::Exception);
        EXPECT_EQ(disk.recorded().back(), GetParam().event);
    }
    EXPECT_FALSE(Poco::File(resumeFile() + ".tmp").exists());
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedForce,
                         ::testing::Values(StepFailure{"force game.bin", true},
                                           StepFailure{"force download.json.tmp", false},
                                           StepFailure{"replace download.json.tmp download.json", false},
                                           StepFailure{"force folder of download.json", false}));

// Download tasks over a recording disk.
class TaskOnRecordingDisk : public ForcedSave {
protected:
    // The log must outlive the task that reports to it.
    ~TaskOnRecordingDisk() override { engine->waitForWorkToStop(); }

    // Runs a download task to its end; the last report that is no tick, with its state word.
    std::string runTask() {
        log.clear();
        engine->startDownload();
        const bool ended = log.waitFor([](const std::vector<ReportLog::Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(), [](const ReportLog::Entry& entry) {
                return entry.stateWord == StateWord::ResumeReady ||
                       entry.stateWord == StateWord::InstallerReady;
            });
        });
        engine->waitForWorkToStop();
        const std::vector<std::string> road = log.stateRoad();
        return ended && !road.empty() ? road.back() : "no end";
    }

    ReportLog log{*engine};
};

TEST_F(TaskOnRecordingDisk, TheEndOfAFileDoesNotWaitForItsSaveButTheTaskEndsAfterTheLast) {
    const std::string first = patterned(100 * 1024, 11);
    const std::string second = patterned(100 * 1024, 12);
    server.setFile("/a.bin", first);
    server.setFile("/b.bin", second);
    addFile("a.bin", first);
    addFile("b.bin", second);
    RecordingDisk disk({{"a.bin", first.size()}, {"b.bin", second.size()}});
    // The last save of a.bin, its only force, can end only once b.bin is being received.
    disk.holdForceUntilWritten("a.bin", "b.bin");
    engine->disk = &disk;
    std::int64_t countedAtDone = -1;
    QObject::connect(
        engine.get(), &Ferrymark::progressInfo, engine.get(),
        [&](const QVariant& info) {
            if (info.value<ProgressInfo>().progress != "Done.")
                return;
            DownloadInfo saved;
            saved.load(resumeFile());
            countedAtDone = 0;
            for (const auto& file : saved.files)
                countedAtDone += file->downloadedBytes;
        },
        Qt::DirectConnection);

    EXPECT_EQ(runTask(), "INSTALLERREADY:Done.");

    EXPECT_TRUE(disk.heldUntilWritten()) << "the transfer of b.bin waited for the save of a.bin";
    EXPECT_EQ(countedAtDone, static_cast<std::int64_t>(first.size() + second.size()));
    const std::vector<std::string> road = log.stateRoad();
    ASSERT_GE(road.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(road.end() - 3, road.end()),
              (std::vector<std::string>{"DOWNLOADING:Downloading a.bin...",
                                        "DOWNLOADING:Downloading b.bin...", "INSTALLERREADY:Done."}));
    expectCountedBytesOnDisk(dir, disk.documentsWritten());
}

// A force that fails once, then succeeds, at each place that forces; a download task and then
// a RESUME.
struct FailingPlace {
    std::string name;
    std::string failing;    // the file whose next force fails
    std::size_t gameSize;   // 4 MiB: each attempt saves on its way; 100 KiB: none does
    bool throwInTransfer;   // the write of game.bin's last chunk ends its task with an exception
    bool shorterAndCounted; // game.bin is present cut short, its first chunk counted
    std::string firstEnd;
};

void PrintTo(const FailingPlace& place, std::ostream* out) {
    *out << place.name;
}

class ForceThatFails : public TaskOnRecordingDisk, public ::testing::WithParamInterface<FailingPlace> {};

TEST_P(ForceThatFails, LosesNoCountedByteAndAResumeFetchesWhatWasLost) {
    const FailingPlace& place = GetParam();
    const std::string source = patterned(place.gameSize, 8);
    const std::string tail = patterned(100, 9);
    server.setFile("/game.bin", source);
    server.setFile("/tail.bin", tail);
    FileInfo& game = addFile("game.bin", source);
    FileInfo& tailFile = addFile("tail.bin", tail);
    if (place.shorterAndCounted) {
        placeTarget(game, source.substr(0, 3 * MiB));
        game.chunks[0]->downloaded = game.chunkByteCount(*game.chunks[0]);
        game.addDownloadedBytes(game.chunks[0]->downloaded);
        engine->downloadInfo.updateDownloadedBytes();
    }
    RecordingDisk disk({{"game.bin", source.size()}, {"tail.bin", tail.size()}});
    engine->disk = &disk;
    disk.failNextForce(place.failing);
    if (place.throwInTransfer)
        disk.throwAtWrite("game.bin", game.chunks[3]->start);

    EXPECT_EQ(runTask(), place.firstEnd);
    EXPECT_EQ(runTask(), "INSTALLERREADY:Done.");

    const std::vector<RecordingDisk::Document> documents = disk.documentsWritten();
    expectCountedBytesOnDisk(dir, documents);
    ASSERT_FALSE(documents.empty());
    const std::unique_ptr<DownloadInfo> last = stored(dir, documents.back());
    ASSERT_EQ(last->files.size(), 2u);
    EXPECT_EQ(last->files[0]->downloadedBytes, game.size());
    EXPECT_EQ(last->files[1]->downloadedBytes, tailFile.size());
    EXPECT_EQ(fileDigest(game.tempFile()), digest(source));
    EXPECT_EQ(fileDigest(tailFile.tempFile()), digest(tail));
}

INSTANTIATE_TEST_SUITE_P(Places, ForceThatFails,
                         ::testing::Values(FailingPlace{"BackgroundSaver", "game.bin", 4 * MiB, false, false,
                                                        "RESUMEREADY:Failed downloading game.bin!!."},
                                           FailingPlace{"FinalSave", "game.bin", 100 * 1024, false, false,
                                                        "RESUMEREADY:Failed downloading game.bin!!."},
                                           FailingPlace{"ExceptionRoad", "game.bin", 100 * 1024, true, false,
                                                        "RESUMEREADY:Failed downloading game.bin!!."},
                                           FailingPlace{"AllocationResetSave", "download.json.tmp", 4 * MiB,
                                                        false, true,
                                                        "RESUMEREADY:Failed initializing game.bin!!."}),
                         [](const ::testing::TestParamInfo<FailingPlace>& info) { return info.param.name; });

// A target file taken from its path at a moment of the download: while its chunks arrive, at its
// last save, after the document of that save, while it waits complete for its turn, and (a file
// that counts no byte) before the end.
struct DisplacedFile {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::string victim;
    std::string complete; // a file stored complete from an earlier run, present at its path
    std::string event;    // the file leaves its path just before this
    RecordingDisk::Displaced what;
};

void PrintTo(const DisplacedFile& displaced, std::ostream* out) {
    *out << displaced.name;
}

class FileDisplaced : public TaskOnRecordingDisk, public ::testing::WithParamInterface<DisplacedFile> {};

TEST_P(FileDisplaced, FailsByNameAndNoLaterDocumentCountsItsBytes) {
    const DisplacedFile& row = GetParam();
    std::map<std::string, std::size_t> sizes;
    std::vector<std::pair<FileInfo*, std::string>> sources;
    for (const auto& [name, size] : row.files) {
        const std::string source = patterned(size, sizes.size() + 40);
        server.setFile("/" + name, source);
        FileInfo& file = addFile(name, source);
        if (name == row.complete) {
            placeTarget(file, source);
            std::string held = source;
            for (std::size_t i = 0; i < file.chunks.size(); ++i)
                completeChunk(file, i, held, source);
        }
        sizes[name] = size;
        sources.emplace_back(&file, source);
    }
    RecordingDisk disk(sizes);
    disk.displaceAt(row.event, targetFolder() + "/" + row.victim, row.what);
    engine->disk = &disk;

    EXPECT_EQ(runTask(), "RESUMEREADY:Failed downloading " + row.victim + "!!.");
    const std::vector<RecordingDisk::Document> documents = disk.documentsWritten();
    expectCountedBytesOnDisk(dir, documents);
    bool displacedInOne = false;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (documents[i].displaced.count(row.victim) == 0)
            continue;
        displacedInOne = true;
        const std::unique_ptr<DownloadInfo> saved = stored(dir, documents[i]);
        for (const auto& file : saved->files) {
            if (file->name() == row.victim) {
                EXPECT_EQ(file->downloadedBytes, 0) << "document " << i;
            }
        }
    }
    EXPECT_TRUE(displacedInOne) << "no document after the file left its path";
    for (const auto& [file, source] : sources) {
        if (file->name() == row.victim) {
            EXPECT_EQ(file->downloadedBytes, 0);
        }
    }

    EXPECT_EQ(runTask(), "INSTALLERREADY:Done.");
    const std::unique_ptr<DownloadInfo> last = stored(dir, disk.documentsWritten().back());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& [file, source] = sources[i];
        EXPECT_EQ(last->files[i]->downloadedBytes, file->size()) << file->name();
        EXPECT_EQ(fileDigest(file->tempFile()), digest(source)) << file->name();
    }
}

using Displaced = RecordingDisk::Displaced;

INSTANTIATE_TEST_SUITE_P(Moments, FileDisplaced,
                         ::testing::Values(DisplacedFile{"WhileItsChunksArrive",
                                                         {{"game.bin", 4 * MiB}},
                                                         "game.bin",
                                                         "",
                                                         "force game.bin",
                                                         Displaced::Nothing},
                                           DisplacedFile{"WhileItsChunksArriveByAnother",
                                                         {{"game.bin", 4 * MiB}},
                                                         "game.bin",
                                                         "",
                                                         "force game.bin",
                                                         Displaced::Another},
                                           DisplacedFile{"AtItsLastSave",
                                                         {{"game.bin", 100 * 1024}},
                                                         "game.bin",
                                                         "",
                                                         "force game.bin",
                                                         Displaced::Nothing},
                                           DisplacedFile{"AtItsLastSaveByAnother",
                                                         {{"game.bin", 100 * 1024}},
                                                         "game.bin",
                                                         "",
                                                         "force game.bin",
                                                         Displaced::Another},
                                           DisplacedFile{"AfterItsLastDocument",
                                                         {{"game.bin", 100 * 1024}},
                                                         "game.bin",
                                                         "",
                                                         "force folder of download.json",
                                                         Displaced::Nothing},
                                           DisplacedFile{"CompleteWhileAnEarlierFileArrives",
                                                         {{"game.bin", 4 * MiB}, {"done.bin", 100 * 1024}},
                                                         "done.bin",
                                                         "done.bin",
                                                         "force game.bin",
                                                         Displaced::Nothing},
                                           DisplacedFile{"WithoutBytesBeforeTheEnd",
                                                         {{"empty.txt", 0}, {"game.bin", 100 * 1024}},
                                                         "empty.txt",
                                                         "",
                                                         "force game.bin",
                                                         Displaced::Nothing}),
                         [](const ::testing::TestParamInfo<DisplacedFile>& info) { return info.param.name; });

} // namespace
} // namespace transfer
