/*
 * Tests how the engine's bootstrap prepares a download from a stored resume file. resumeDocument
 * builds the JSON an earlier run would leave, and storeResumeFile writes it with the folder's mark
 * into the release folder. Each test then runs the bootstrap against a served manifest and checks
 * the window's lines, the engine's DownloadInfo and which files on disk were deleted, kept or
 * rewritten. freshRoad and expectFreshRecords hold what a start without a usable resume file must
 * show, so every fallback case is checked against the same fresh outcome.
 */
#include "counts_at_blocks.h"
#include "path_rules.h"
#include "session_fixture.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <filesystem>
#include <sstream>

namespace {

// Progress state carried by every report until the bootstrap ends.
const std::string initializing = "INITIALIZING";

// size is the file's full length and downloaded the bytes the resume file counts for it; tempFile
// is only the recorded path, so a test may name a file it never writes.
struct StoredFile {
    std::string name;
    std::int64_t size;
    std::int64_t downloaded;
    std::string tempFile;
};

// A resume file as an earlier run leaves it: each file's bytes counted in its first chunks, each
// file fetched from urlBase and its name.
std::string resumeDocument(int version, const std::string& tempFolder, const std::vector<StoredFile>& files,
                           const std::string& installer = "stored-setup.exe",
                           const std::string& urlBase = "http://127.0.0.1") {
    Poco::JSON::Array list;
    std::int64_t total = 0;
    std::int64_t downloaded = 0;
    for (const StoredFile& stored : files) {
        // Chunk bounds come from the engine's own FileInfo planning for the stored size, so the
        // stored chunks have the bounds a plan of that size gets.
        FileInfo planned(stored.name, "", stored.size, "");
        planned.createChunks();
        Poco::JSON::Array chunks;
        std::int64_t left = stored.downloaded;
        for (const auto& plannedChunk : planned.chunks) {
            // Counted bytes fill the chunks in order: each takes the smaller of what is left and
            // its own byte count. With 1000 of b.bin's 3072 bytes counted, chunks fill from the
            // first until the 1000 are used, and every later chunk records 0.
            const std::int64_t part = std::min(left, planned.chunkByteCount(*plannedChunk));
            left -= part;
            Poco::JSON::Object chunk;
            chunk.set("start", plannedChunk->start);
            chunk.set("end", plannedChunk->end);
            chunk.set("downloaded", part);
            chunks.add(chunk);
        }
        Poco::JSON::Object file;
        file.set("name", stored.name);
        file.set("downloadedBytes", stored.downloaded);
        file.set("size", stored.size);
        file.set("hash", "");
        // Tests pass server.url("") so the stored URLs point at the test server; without it they
        // name the loopback address.
        file.set("url", urlBase + "/" + stored.name);
        file.set("chunks", chunks);
        file.set("tempFile", stored.tempFile);
        list.add(file);
        total += stored.size;
        downloaded += stored.downloaded;
    }
    Poco::JSON::Object document;
    document.set("files", list);
    document.set("downloadedBytes", downloaded);
    document.set("totalDownloadSize", total);
    document.set("tempFolder", tempFolder);
    document.set("gameName", "Game");
    document.set("installer", installer);
    document.set("version", version);
    std::ostringstream text;
    document.stringify(text, 1);
    return text.str();
}

class Preparation : public SessionTest {
protected:
    // In the release folder as the engine leaves it, with its mark.
    void storeResumeFile(const std::string& content) {
        // The folder has to exist before the empty mark file and the resume file can be written
        // into it.
        std::filesystem::create_directories(releaseFolder());
        TempDir::writeFile(releaseFolder() + "/" + pathrules::releaseFolderMark, "");
        TempDir::writeFile(resumeFile(), content);
    }
    static void writeSized(const std::string& path, std::int64_t size) {
        TempDir::writeFile(path, std::string(static_cast<std::size_t>(size), 'x'));
    }
    // A bootstrap that finds no usable resume file proposes the release folder and ends
    // DOWNLOADREADY.
    std::vector<std::string> freshRoad() const {
        return {report("Initializing...", initializing), report("Getting installer data...", initializing),
                folder(releaseFolder()), report("Initialization done.", "DOWNLOADREADY")};
    }
    void expectFreshRecords() const {
        // The records a fresh start builds from the served manifest. totalDownloadSize 4096 is
        // data1.bin's 1024 bytes plus data2.bin's 3072, which the report shows as 4.0, that is
        // 4096 bytes in KiB.
        const DownloadInfo& info = engine->downloadInfo;
        EXPECT_EQ(info.gameName(), "Game");
        EXPECT_EQ(info.installer(), "setup.exe");
        EXPECT_EQ(info.version(), 2);
        EXPECT_EQ(info.tempFolder(), releaseFolder());
        EXPECT_EQ(info.totalDownloadSize, 4096u);
        EXPECT_EQ(info.downloadedBytes, 0u);
        ASSERT_EQ(info.files.size(), 2u);
        EXPECT_EQ(info.files[0]->name(), "data1.bin");
        EXPECT_EQ(info.files[0]->url(), server.url("/data1.bin"));
        EXPECT_EQ(info.files[1]->name(), "data2.bin");
        EXPECT_EQ(info.files[0]->chunks.size(), 4u);
        EXPECT_EQ(info.files[1]->chunks.back()->end, 3072);
        EXPECT_EQ(lastReport().downloadedBytes, 0.0f);
        EXPECT_EQ(lastReport().totalBytes, 4.0f);
        EXPECT_FALSE(engine->running);
    }

    // Holds files from an earlier run away from the release folder; resume files that use it store
    // its path as tempFolder.
    TempDir target;
};

TEST_F(Preparation, WithoutAResumeFileProposesTheReleaseFolder) {
    runBootstrap();
    EXPECT_EQ(windowView(), freshRoad());
    EXPECT_TRUE(std::filesystem::is_directory(releaseFolder()));
    EXPECT_FALSE(std::filesystem::exists(resumeFile()));
    expectFreshRecords();
}

TEST_F(Preparation, ResumesTheStoredDownloadWithBytesMissing) {
    writeSized(target.file("a.bin"), 1024);
    writeSized(target.file("b.bin"), 3072);
    // The served manifest describes the stored release alike, so the stored plan is kept rather
    // than replaced.
    serveRelease(2, "stored-setup.exe", {{"a.bin", 1024, ""}, {"b.bin", 3072, ""}, {"c.bin", 2048, ""}});
    // a.bin and b.bin exist at their sizes, while c.bin is stored as complete but never written,
    // so the check reports it missing.
    storeResumeFile(resumeDocument(2, target.path(),
                                   {{"a.bin", 1024, 1024, target.file("a.bin")},
                                    {"b.bin", 3072, 1000, target.file("b.bin")},
                                    {"c.bin", 2048, 2048, target.file("c.bin")}},
                                   "stored-setup.exe", server.url("")));
    runBootstrap();

    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                      report("Getting installer data...", initializing),
                                                      folder(target.path()),
                                                      report("File c.bin missing! Redownload", initializing),
                                                      report("Initialization done.", "RESUMEREADY")}));
    // a.bin's 1024 plus b.bin's 1000 plus c.bin's reset 0 gives 2024 bytes; the total is 1024 +
    // 3072 + 2048 = 6144.
    EXPECT_EQ(lastReport().downloadedBytes, kib(2024));
    EXPECT_EQ(lastReport().totalBytes, kib(6144));
    // A manifest that describes the stored release alike leaves it as it was stored.
    const DownloadInfo& info = engine->downloadInfo;
    EXPECT_EQ(info.installer(), "stored-setup.exe");
    EXPECT_EQ(info.tempFolder(), target.path());
    ASSERT_EQ(info.files.size(), 3u);
    EXPECT_EQ(info.files[1]->name(), "b.bin");
    // The missing file's bytes are no longer counted in the resume file, before anything writes
    // that file again; the others stay as they were stored.
    DownloadInfo saved;
    // Loaded from disk, so these figures show what the engine saved, not what it holds in memory.
    saved.load(resumeFile());
    ASSERT_EQ(saved.files.size(), 3u);
    EXPECT_EQ(saved.files[0]->downloadedBytes, 1024);
    EXPECT_EQ(saved.files[1]->downloadedBytes, 1000);
    EXPECT_EQ(saved.files[2]->downloadedBytes, 0);
    EXPECT_EQ(saved.files[2]->chunks.size(), 4u);
    EXPECT_EQ(saved.files[2]->chunks[0]->downloaded, 0);
    EXPECT_FALSE(engine->running);
}

TEST_F(Preparation, OffersTheInstallerWhenEveryStoredByteIsThere) {
    writeSized(target.file("a.bin"), 1024);
    writeSized(target.file("b.bin"), 3072);
    serveRelease(2, "stored-setup.exe", {{"a.bin", 1024, ""}, {"b.bin", 3072, ""}});
    storeResumeFile(resumeDocument(
        2, target.path(),
        {{"a.bin", 1024, 1024, target.file("a.bin")}, {"b.bin", 3072, 3072, target.file("b.bin")}},
        "stored-setup.exe", server.url("")));
    runBootstrap();

    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                      report("Getting installer data...", initializing),
                                                      folder(target.path()),
                                                      report("Initialization done.", "INSTALLERREADY")}));
    // 1024 + 3072 = 4096 counted bytes of 4096, shown in KiB as 4.0 of 4.0, so the installer is
    // offered.
    EXPECT_EQ(lastReport().downloadedBytes, 4.0f);
    EXPECT_EQ(lastReport().totalBytes, 4.0f);
    EXPECT_FALSE(engine->running);
}

// A file of no bytes counts nothing, yet the installer needs it at its path.
TEST_F(Preparation, AMissingFileOfNoBytesLeavesTheReleaseToResume) {
    writeSized(target.file("a.bin"), 1024);
    serveRelease(2, "stored-setup.exe", {{"a.bin", 1024, ""}, {"empty.txt", 0, ""}});
    storeResumeFile(resumeDocument(
        2, target.path(),
        {{"a.bin", 1024, 1024, target.file("a.bin")}, {"empty.txt", 0, 0, target.file("empty.txt")}},
        "stored-setup.exe", server.url("")));
    runBootstrap();

    EXPECT_EQ(windowView(),
              (std::vector<std::string>{
                  report("Initializing...", initializing), report("Getting installer data...", initializing),
                  folder(target.path()), report("File empty.txt missing! Redownload", initializing),
                  report("Initialization done.", "RESUMEREADY")}));
    // a.bin's 1024 bytes are all of the release's bytes, shown as 1.0 of 1.0, yet the state is
    // RESUMEREADY because empty.txt is absent.
    EXPECT_EQ(lastReport().downloadedBytes, 1.0f);
    EXPECT_EQ(lastReport().totalBytes, 1.0f);
}

TEST_F(Preparation, AnotherVersionDeletesTheListedFilesWhereverTheyLie) {
    TempDir elsewhere;
    std::filesystem::create_directories(releaseFolder());
    writeSized(elsewhere.file("old1.bin"), 10);
    writeSized(elsewhere.file("old2.bin"), 10);
    writeSized(releaseFolder() + "/unlisted.bin", 10);
    // Stored version 1 differs from the version 2 the fresh records expect. gone.bin is listed but
    // never written, and deleting it must not stop the bootstrap.
    storeResumeFile(resumeDocument(1, elsewhere.path(),
                                   {{"old1.bin", 10, 10, elsewhere.file("old1.bin")},
                                    {"gone.bin", 10, 10, elsewhere.file("gone.bin")},
                                    {"old2.bin", 10, 5, elsewhere.file("old2.bin")}}));
    runBootstrap();

    EXPECT_EQ(windowView(), freshRoad());
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("old1.bin")));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("old2.bin")));
    EXPECT_FALSE(std::filesystem::exists(resumeFile()));
    // Only files the resume file lists are deleted; other content of the release folder stays.
    EXPECT_TRUE(std::filesystem::exists(releaseFolder() + "/unlisted.bin"));
    expectFreshRecords();
}

// INSTALL started the old version from a copy named with ".exe"; left there, it would be the
// file that the new version's INSTALL finds and starts.
TEST_F(Preparation, AnotherVersionAlsoDeletesTheCopyThatInstallMadeOfItsInstaller) {
    TempDir elsewhere;
    writeSized(elsewhere.file("setup"), 10);
    writeSized(elsewhere.file("setup.exe"), 10);
    // The folder as the window hands it over, with its separator at the end.
    const std::string handedOver = elsewhere.path() + "/";
    // The recorded path has a doubled separator and must still reach elsewhere's setup. The
    // installer is named setup, so the INSTALL copy checked below is setup.exe.
    storeResumeFile(resumeDocument(1, handedOver, {{"setup", 10, 10, handedOver + "/setup"}}, "setup"));
    runBootstrap();

    EXPECT_EQ(windowView(), freshRoad());
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("setup")));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("setup.exe")));
    EXPECT_FALSE(std::filesystem::exists(resumeFile()));
    expectFreshRecords();
}

TEST_F(Preparation, TheSameVersionKeepsTheCopyThatInstallMadeOfItsInstaller) {
    writeSized(target.file("setup"), 4096);
    TempDir::writeFile(target.file("setup.exe"), "started before");
    serveRelease(2, "setup", {{"setup", 4096, ""}});
    storeResumeFile(resumeDocument(2, target.path(), {{"setup", 4096, 4096, target.file("setup")}}, "setup",
                                   server.url("")));
    runBootstrap();

    EXPECT_EQ(engine->getProgressState(), "INSTALLERREADY");
    // With the stored version matching the served one, the copy keeps the content written before.
    EXPECT_EQ(TempDir::readFile(target.file("setup.exe")), "started before");
}

TEST_F(Preparation, AnUnusableResumeFileCountsAsNoneAndStays) {
    // The first 40 characters do not make a complete JSON document.
    const std::string truncated =
        resumeDocument(2, target.path(), {{"a.bin", 10, 10, target.file("a.bin")}}).substr(0, 40);
    storeResumeFile(truncated);
    runBootstrap();

    EXPECT_EQ(windowView(), freshRoad());
    // Left byte for byte as it was stored, not deleted or rewritten.
    EXPECT_EQ(TempDir::readFile(resumeFile()), truncated);
    expectFreshRecords();
}

TEST_F(Preparation, AResumeFileNamingAnotherReleaseCountsAsNone) {
    writeSized(target.file("a.bin"), 10);
    std::string document = resumeDocument(2, target.path(), {{"a.bin", 10, 10, target.file("a.bin")}});
    const std::string stored = R"("gameName": "Game")";
    // The name is edited in the text, so the test first asserts that the gameName entry is written
    // in this form.
    ASSERT_NE(document.find(stored), std::string::npos) << document;
    document.replace(document.find(stored), stored.size(), R"("gameName": "Other")");
    storeResumeFile(document);
    runBootstrap();

    EXPECT_EQ(windowView(), freshRoad());
    expectFreshRecords();
}

TEST_F(Preparation, AFailedResumeCheckFallsBackToAFreshDownload) {
    // A "file" that is a folder with content has the wrong size and cannot be deleted.
    const std::string blocked = target.file("data1.bin");
    std::filesystem::create_directories(blocked);
    writeSized(blocked + "/inside", 1);
    storeResumeFile(
        resumeDocument(2, target.path(), {{"data1.bin", 1024, 10, blocked}}, "setup.exe", server.url("")));
    runBootstrap();

    // The check first proposes the stored target folder and finds data1.bin's size wrong. Since
    // the blocked path cannot be deleted, it proposes the release folder instead and ends
    // DOWNLOADREADY like a fresh start.
    EXPECT_EQ(windowView(),
              (std::vector<std::string>{
                  report("Initializing...", initializing), report("Getting installer data...", initializing),
                  folder(target.path()), report("File data1.bin size is wrong! Redownload", initializing),
                  folder(releaseFolder()), report("Initialization done.", "DOWNLOADREADY")}));
    expectFreshRecords();
}

TEST_F(Preparation, AFreshDownloadAfterAFailedCheckForgetsTheOldCountsBeforeWriting) {
    const std::string blocked = releaseFolder() + "/data2.bin";
    std::filesystem::create_directories(blocked);
    writeSized(blocked + "/inside", 1);
    // Holds 500 bytes while the resume file counts it as complete, so only a forgotten count leads
    // to a refetch.
    writeSized(releaseFolder() + "/data1.bin", 500);
    storeResumeFile(resumeDocument(
        2, releaseFolder(),
        {{"data2.bin", 3072, 10, blocked}, {"data1.bin", 1024, 1024, releaseFolder() + "/data1.bin"}},
        "setup.exe", server.url("")));
    runBootstrap();
    ASSERT_EQ(engine->getProgressState(), "DOWNLOADREADY");
    // The way cleared for the fresh download's own data2.bin.
    std::filesystem::remove_all(blocked);
    server.setFile("/data1.bin", std::string(1024, 'a'));
    server.setFile("/data2.bin", std::string(3072, 'b'));
    // Set up before the download starts, so it sees every count that the resume file holds during
    // the download.
    CountsAtBlocks countedAtBlocks(*engine, resumeFile());

    engine->startDownload();

    ASSERT_TRUE(log->waitForText("Done."));
    engine->waitForWorkToStop();
    EXPECT_EQ(engine->getProgressState(), "INSTALLERREADY");
    // Every count read from the resume file is 0: the old 1024 bytes of data1.bin and 10 of
    // data2.bin were dropped before the fresh download wrote anything.
    EXPECT_EQ(countedAtBlocks.counts(), (std::vector<std::int64_t>{0, 0}));
    // All 'a' shows data1.bin was fetched again instead of keeping its 500 stored bytes.
    EXPECT_EQ(TempDir::readFile(releaseFolder() + "/data1.bin"), std::string(1024, 'a'));
}

TEST_F(Preparation, AReleaseFolderThatCannotBeMadeFailsTheBootstrap) {
    // A plain file where the release folder goes makes creating the folder fail.
    TempDir::writeFile(releaseFolder(), "a file in the folder's place");
    runBootstrap();

    // No folder line appears: the bootstrap stops before proposing any folder, and the state stays
    // INITIALIZING.
    EXPECT_EQ(windowView(), (std::vector<std::string>{report("Initializing...", initializing),
                                                      report("Getting installer data...", initializing),
                                                      report("Initialization failed!", initializing)}));
    EXPECT_EQ(engine->getProgressState().toStdString(), initializing);
    EXPECT_FALSE(engine->running);
}

} // namespace
