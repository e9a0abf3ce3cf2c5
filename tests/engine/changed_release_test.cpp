// A release changed on the server between a stop and a restart, under the same version: the
// resumed release becomes the manifest's, the resume file stays truthful, and RESUME ends with what
// the server now serves.

#include "session_fixture.h"
#include "transfer_fixture.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace {

namespace fs = std::filesystem;
using transfer::digest;
using transfer::patterned;
using transfer::readPart;

// One file of a release as the server publishes it. path and listedSize keep their defaults unless
// a change sets them.
struct ReleaseFile {
    std::string name;
    std::string content;
    std::string path = {};        // on the server; "/" and the name when empty
    std::int64_t listedSize = -1; // what the manifest says; the content's size when -1
};

// installer names one of files; InstallerRenamed changes both together.
struct Release {
    std::string installer;
    std::vector<ReleaseFile> files;
};

// Gives the size the manifest lists. For ManifestAndServerDisagree that is 40960 while 32768 bytes
// are served.
std::int64_t listedSize(const ReleaseFile& file) {
    return file.listedSize < 0 ? static_cast<std::int64_t>(file.content.size()) : file.listedSize;
}

// The system's disk, which reads every resume document it puts in place and notes each count that
// its file at its path does not hold: the bytes of a file are those served at its url and size.
// Before it removes a file it notes any count of it in the document in place.
class TruthWatchingDisk : public platform::Disk {
public:
    // remove gets only a path, so the resume file's place is kept here to read the document in
    // force.
    explicit TruthWatchingDisk(std::string resumeFile) : resumeFile(std::move(resumeFile)) {}

    // Content is keyed on url and size. The stored release's entries and the new ones stand side
    // by side, so SizeGrown's data01.pak has both a 32 KiB and a 40 KiB entry at one url.
    void serve(const std::string& url, std::int64_t size, const std::string& content) {
        const std::lock_guard<std::mutex> lock(mutex);
        served[{url, size}] = content;
    }
    // A failed replace leaves nothing to check. After a successful one, the document now at `to`
    // is loaded, and each of its chunk counts is checked against the bytes of that file's temp
    // file.
    bool replace(const std::string& from, const std::string& to) override {
        if (!Disk::replace(from, to))
            return false;
        DownloadInfo saved;
        saved.load(to);
        const std::lock_guard<std::mutex> lock(mutex);
        ++documents;
        for (const auto& file : saved.files)
            for (const auto& chunk : file->chunks)
                if (!holds(*file, *chunk))
                    untrue.push_back(file->name() + " at " + std::to_string(chunk->start) + " counts " +
                                     std::to_string(chunk->downloaded));
        return true;
    }

    // The check comes before the base removal, while the file and the document in force both still
    // stand. Only a file that still counts bytes is noted.
    void remove(const std::string& path) override {
        DownloadInfo saved;
        saved.load(resumeFile);
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& file : saved.files)
            if (file->tempFile() == path && file->downloadedBytes > 0)
                untrue.push_back(file->name() + " removed while counted");
        Disk::remove(path);
    }

    // Both getters lock because replace and remove may be running on the engine's threads at the
    // same time.
    int documentsSeen() {
        const std::lock_guard<std::mutex> lock(mutex);
        return documents;
    }
    std::vector<std::string> untrueCounts() {
        const std::lock_guard<std::mutex> lock(mutex);
        return untrue;
    }

private:
    // A zero count holds without reading anything. Otherwise the counted span of the temp file
    // must equal the same span of the content served at the file's url and size, e.g. start 0 with
    // 32768 counted compares bytes [0, 32768). A url and size that were never served makes the
    // count untrue.
    bool holds(const FileInfo& file, const ChunkInfo& chunk) const {
        if (chunk.downloaded == 0)
            return true;
        const auto content = served.find({file.url(), file.size()});
        return content != served.end() &&
               readPart(file.tempFile(), chunk.start, chunk.downloaded) ==
                   content->second.substr(static_cast<std::size_t>(chunk.start),
                                          static_cast<std::size_t>(chunk.downloaded));
    }

    const std::string resumeFile;
    std::mutex mutex;
    // Served content, keyed by url and size.
    std::map<std::pair<std::string, std::int64_t>, std::string> served;
    int documents = 0;
    // One line for each untrue count or counted removal, in the order noted.
    std::vector<std::string> untrue;
};

// The release stored part-way: setup complete (INSTALL has made its copy setup.exe), half of
// data00.pak, data01.pak complete.
Release storedRelease() {
    // 8, 64 and 32 KiB, so with storedCounts setup and data01.pak stand complete and data00.pak
    // half.
    return {"setup",
            {{"setup", patterned(8 * 1024, 61)},
             {"data00.pak", patterned(64 * 1024, 62)},
             {"data01.pak", patterned(32 * 1024, 63)}}};
}
// Bytes the earlier run counted for each file.
const std::map<std::string, std::int64_t> storedCounts{
    {"setup", 8 * 1024}, {"data00.pak", 32 * 1024}, {"data01.pak", 32 * 1024}};

// One change on the server, applied to the stored release. end is the last step the road must
// reach after RESUME.
struct Change {
    std::string name;
    std::function<void(Release&)> apply;
    std::string end = "INSTALLERREADY:Done.";
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

// Requires a name that the release holds.
ReleaseFile& named(Release& release, const std::string& name) {
    return *std::find_if(release.files.begin(), release.files.end(),
                         [&](const ReleaseFile& file) { return file.name == name; });
}

// Removes the first file with the name, which must be present.
void drop(Release& release, const std::string& name) {
    release.files.erase(std::find_if(release.files.begin(), release.files.end(),
                                     [&](const ReleaseFile& file) { return file.name == name; }));
}

class ChangedRelease : public SessionTest, public ::testing::WithParamInterface<Change> {
protected:
    // The stored run is written before the changed release is published. Each new file is then
    // served at its path and recorded on the disk at its listed size, and the manifest is served
    // as version 2, the stored run's version.
    ChangedRelease() {
        after = storedRelease();
        GetParam().apply(after);
        storeDownload();
        std::vector<ListedFile> listed;
        for (const ReleaseFile& file : after.files) {
            listed.push_back({file.name, listedSize(file), file.path});
            server.setFile(fileUrlPath(file), file.content);
            disk.serve(fileUrl(listed.back()), listedSize(file), file.content);
        }
        serveRelease(2, after.installer, listed);
    }
    // The body runs before members are destroyed, so the wait keeps the engine's work from using
    // disk after it is gone.
    ~ChangedRelease() override {
        if (engine)
            engine->waitForWorkToStop();
    }

    // UrlChanged gives "/v2/data01.pak". Other files use "/" and the name.
    static std::string fileUrlPath(const ReleaseFile& file) {
        return file.path.empty() ? "/" + file.name : file.path;
    }
    std::string targetFile(const std::string& name) const { return target.file(name); }

    // What an earlier run of version 2 left: the stored counts in the target files, zeros after them.
    void storeDownload() {
        DownloadInfo stored;
        stored.setGameName("Game");
        stored.setInstaller("setup");
        stored.setVersion(2);
        stored.setTempFolder(target.path());
        // The records follow the unchanged stored release at "/"+name urls and original sizes,
        // whatever the case changes.
        for (const ReleaseFile& file : storedRelease().files) {
            const std::string url = server.url("/" + file.name);
            stored.files.push_back(std::make_unique<FileInfo>(
                file.name, url, static_cast<std::int64_t>(file.content.size()), ""));
            FileInfo& record = *stored.files.back();
            record.createChunks();
            record.setTempFile(targetFile(file.name));
            // Earlier chunks are filled whole before later ones, so the counted bytes form one
            // prefix, the same prefix written below.
            std::int64_t left = storedCounts.at(file.name);
            for (const auto& chunk : record.chunks) {
                chunk->downloaded = std::min(left, record.chunkByteCount(*chunk));
                left -= chunk->downloaded;
            }
            const std::size_t counted = static_cast<std::size_t>(storedCounts.at(file.name));
            // The file has its full size: the counted prefix, then zeros.
            TempDir::writeFile(record.tempFile(), file.content.substr(0, counted) +
                                                      std::string(file.content.size() - counted, '\0'));
            // Counts kept from the stored run are checked against the old content at the old url
            // and size.
            disk.serve(url, record.size(), file.content);
        }
        stored.updateTotals();
        // A copy that is to survive only while the installer is unchanged.
        TempDir::writeFile(targetFile("setup.exe"), "INSTALL's copy of setup");
        fs::create_directories(releaseFolder());
        stored.save(resumeFile());
    }

    // A file is unchanged when its name was stored, it has no path of its own, and its listed size
    // is the stored one. Content alone is not compared.
    bool unchanged(const ReleaseFile& file) const {
        const Release before = storedRelease();
        const auto stored = std::find_if(before.files.begin(), before.files.end(),
                                         [&](const ReleaseFile& old) { return old.name == file.name; });
        return stored != before.files.end() && file.path.empty() && listedSize(file) == listedSize(*stored);
    }

    Release after;
    TempDir target;
    // engine->disk points here, so every document the engine puts in place is checked.
    TruthWatchingDisk disk{resumeFile()};
};

TEST_P(ChangedRelease, BecomesTheManifestsReleaseAndAResumeEndsWithWhatTheServerServes) {
    makeEngine();
    // The disk is set before bootstrap, so documents written during bootstrap are checked too.
    engine->disk = &disk;
    runBootstrap();

    // The stored version-2 run is found, so a resume is offered.
    ASSERT_EQ(engine->getProgressState(), "RESUMEREADY");
    const DownloadInfo& info = engine->downloadInfo;
    EXPECT_EQ(info.installer(), after.installer);
    std::int64_t total = 0;
    std::int64_t kept = 0;
    std::set<std::string> names;
    for (const ReleaseFile& file : after.files) {
        total += listedSize(file);
        names.insert(file.name);
        const auto record = std::find_if(info.files.begin(), info.files.end(),
                                         [&](const auto& resumed) { return resumed->name() == file.name; });
        ASSERT_NE(record, info.files.end()) << file.name;
        // Only unchanged files keep their stored count. In SizeGrown, setup keeps 8 KiB and
        // data00.pak 32 KiB, data01.pak starts at 0, and kept is 40 KiB.
        const std::int64_t counted = unchanged(file) ? storedCounts.at(file.name) : 0;
        EXPECT_EQ((*record)->downloadedBytes, counted) << file.name;
        kept += counted;
    }
    EXPECT_EQ(info.files.size(), after.files.size());
    // The window shows the manifest's release.
    EXPECT_EQ(lastReport().totalBytes, kib(static_cast<std::uint64_t>(total)));
    EXPECT_EQ(lastReport().downloadedBytes, kib(static_cast<std::uint64_t>(kept)));
    // A file the release no longer lists, such as data01.pak in FileDropped, must be gone from the
    // target.
    for (const ReleaseFile& file : storedRelease().files) {
        if (names.count(file.name) == 0) {
            EXPECT_FALSE(fs::exists(targetFile(file.name))) << file.name;
        }
    }
    // InstallerReplaced lists setup at 12 KiB against 8 KiB stored, so setup.exe must be removed.
    const bool installerKept = after.installer == "setup" && unchanged(named(after, "setup"));
    EXPECT_EQ(fs::exists(targetFile("setup.exe")), installerKept);

    // Only entries after RESUME count, and either state word shows the task has ended.
    log->clear();
    engine->startDownload();
    ASSERT_TRUE(log->waitFor([](const std::vector<ReportLog::Entry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const ReportLog::Entry& entry) {
            return entry.stateWord == StateWord::ResumeReady || entry.stateWord == StateWord::InstallerReady;
        });
    }));
    engine->waitForWorkToStop();
    EXPECT_EQ(log->stateRoad().back(), GetParam().end);
    // At least one document was checked, and none held a count its file did not bear out.
    EXPECT_GT(disk.documentsSeen(), 0);
    EXPECT_EQ(disk.untrueCounts(), std::vector<std::string>{});
    // A failed file is not complete, so the checks of whole files and totals stop here.
    if (GetParam().end != "INSTALLERREADY:Done.")
        return;
    for (const ReleaseFile& file : after.files)
        EXPECT_EQ(digest(readPart(targetFile(file.name))), digest(file.content)) << file.name;
    DownloadInfo saved;
    saved.load(resumeFile());
    // A completed run saves every listed byte as downloaded.
    EXPECT_EQ(saved.downloadedBytes, static_cast<std::uint64_t>(total));
    EXPECT_EQ(saved.totalDownloadSize, static_cast<std::uint64_t>(total));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedRelease,
    ::testing::Values(
        Change{"SizeGrown",
               [](Release& release) { named(release, "data01.pak").content = patterned(40 * 1024, 71); }},
        Change{"SizeShrunk",
               [](Release& release) { named(release, "data01.pak").content = patterned(24 * 1024, 72); }},
        Change{"UrlChanged",
               [](Release& release) {
                   // Same size as stored but at a new path, so unchanged() is false and the old
                   // url's content cannot be counted.
                   ReleaseFile& file = named(release, "data01.pak");
                   file.content = patterned(32 * 1024, 73);
                   file.path = "/v2/data01.pak";
               }},
        Change{"FileAdded",
               [](Release& release) {
                   // A new file without a stored count. The stored files keep theirs.
                   release.files.push_back({"data02.pak", patterned(16 * 1024, 74)});
               }},
        Change{"FileDropped", [](Release& release) { drop(release, "data01.pak"); }},
        Change{"InstallerRenamed",
               [](Release& release) {
                   // setup leaves the release, so INSTALL's copy setup.exe must go as well.
                   drop(release, "setup");
                   release.files.push_back({"install.exe", patterned(8 * 1024, 75)});
                   release.installer = "install.exe";
               }},
        Change{"InstallerReplaced",
               [](Release& release) { named(release, "setup").content = patterned(12 * 1024, 76); }},
        // The manifest says 40 KiB, the server still serves the 32 KiB it had: as a fresh download
        // of that state, the file fails.
        Change{"ManifestAndServerDisagree",
               [](Release& release) { named(release, "data01.pak").listedSize = 40 * 1024; },
               "RESUMEREADY:Failed downloading data01.pak!!."}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

} // namespace
