#include "transfer_fixture.h"

#include <Poco/Exception.h>

namespace transfer {
namespace {

// The system's disk, with every call that decides what a power cut keeps written down in order,
// each file by its name. For the target file it also keeps which bytes had been forced when
// each resume document was written.
class RecordingDisk : public platform::Disk {
public:
    RecordingDisk(std::string target, std::size_t targetSize, std::string failing = {})
        : target(std::move(target)), written(targetSize), forced(targetSize), failing(std::move(failing)) {}

    std::intptr_t openForPositionalWrite(const std::string& path) override {
        return named(Disk::openForPositionalWrite(path), path);
    }
    std::intptr_t createForWrite(const std::string& path) override {
        record("create " + nameOf(path));
        return named(Disk::createForWrite(path), path);
    }
    bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) override {
        if (!Disk::writeAt(file, data, length, position))
            return false;
        const std::lock_guard<std::mutex> lock(mutex);
        const std::string name = names.at(file);
        events.push_back("write " + name);
        if (name == target)
            std::fill_n(written.begin() + position, length, true);
        else
            documents.push_back({std::string(data, length), forced});
        return true;
    }
    bool force(std::intptr_t file) override {
        const std::string name = nameOf(file);
        if (!record("force " + name))
            return false;
        if (!Disk::force(file))
            return false;
        if (name == target) {
            const std::lock_guard<std::mutex> lock(mutex);
            forced = written;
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
        // Which bytes of the target file were on the disk when it was written.
        std::vector<bool> forced;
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
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        return event != failing;
    }

    const std::string target;
    std::mutex mutex;
    std::map<std::intptr_t, std::string> names;
    std::vector<std::string> events;
    std::vector<bool> written;
    std::vector<bool> forced;
    std::vector<Document> documents;
    const std::string failing;
};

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
    RecordingDisk disk("game.bin", source.size());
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
    const std::string source = patterned(4 * 1024 * 1024, 3);
    FileInfo& file = allocatedFile(source);
    RecordingDisk disk("game.bin", source.size());
    engine->disk = &disk;

    ASSERT_TRUE(engine->downloadFile(&file));

    const std::vector<RecordingDisk::Document> documents = disk.documentsWritten();
    EXPECT_GE(documents.size(), 2u);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        TempDir::writeFile(dir.file("saved.json"), documents[i].text);
        DownloadInfo saved;
        saved.load(dir.file("saved.json"));
        ASSERT_EQ(saved.files.size(), 1u);
        for (const auto& chunk : saved.files[0]->chunks) {
            const auto from = documents[i].forced.begin() + chunk->start;
            EXPECT_TRUE(std::all_of(from, from + chunk->downloaded, [](bool on) { return on; }))
                << "document " << i << " counts " << chunk->downloaded << " bytes at " << chunk->start;
        }
    }
}

class FailedForce : public ForcedSave, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedForce, FailsTheSaveAndTheFile) {
    FileInfo& file = allocatedFile(patterned(100 * 1024));
    RecordingDisk disk("game.bin", 100 * 1024, GetParam());
    engine->disk = &disk;

    EXPECT_THROW(engine->downloadFile(&file), Poco::Exception);

    EXPECT_FALSE(Poco::File(resumeFile() + ".tmp").exists());
    const std::vector<std::string> events = disk.recorded();
    EXPECT_EQ(events.back(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedForce,
                         ::testing::Values("force game.bin", "force download.json.tmp",
                                           "replace download.json.tmp download.json",
                                           "force folder of download.json"));

} // namespace
} // namespace transfer
