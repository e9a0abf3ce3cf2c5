/*
 * Exercises Ferrymark::verifyFiles, the check that compares each listed target file with its
 * planned size before a resume. A fixture builds file records with chosen counted bytes and chosen
 * files on disk, points XDG_DATA_HOME into a temporary folder so the resume file lands there, and
 * reads that file back to see what it counts. The tests expect files of the right size to keep
 * their chunks and counts; wrong-sized, missing or linked entries to be reported, deleted and
 * replanned from zero; the resume file to be rewritten before a deletion drops counted bytes; and
 * the release total to be recounted from the files.
 */
#include "ferrymark.h"
#include "report_log.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

class ResumeCheck : public ::testing::Test {
protected:
    // The resume folder has to exist before verifyFiles saves into it; the test that removes it
    // uses this to make the save fail.
    ResumeCheck() {
        nameRelease();
        std::filesystem::create_directories(resumeFolder());
    }

    // The target files lie in the test's folder.
    void nameRelease() {
        // With the game named "Game", the resume file lies at data/Game/download.json under the
        // XDG data home set in the fixture.
        engine.downloadInfo.setGameName("Game");
        engine.downloadInfo.setInstaller("setup.exe");
        engine.downloadInfo.setTempFolder(dir.path());
    }

    std::string resumeFolder() const { return dir.file("data/Game"); }
    std::string resumeFile() const { return resumeFolder() + "/download.json"; }

    // The chunk counts of each file as the resume file holds them.
    std::vector<std::vector<std::int64_t>> savedCounts() const {
        // Loads into a separate DownloadInfo, so the counts come from the file on disk and not
        // from the engine's own records.
        DownloadInfo saved;
        saved.load(resumeFile());
        std::vector<std::vector<std::int64_t>> result;
        for (const auto& file : saved.files)
            result.push_back(counts(*file));
        return result;
    }

    // A stored file record with `stored` bytes counted in its first chunks, and its target
    // file on disk with `onDisk` bytes, or no target file.
    FileInfo& addFile(const std::string& name, std::int64_t size, std::int64_t stored,
                      std::optional<std::int64_t> onDisk) {
        engine.downloadInfo.files.push_back(
            std::make_unique<FileInfo>(name, "http://127.0.0.1/" + name, size, ""));
        FileInfo& file = *engine.downloadInfo.files.back();
        // The chunks are planned before the path and counts are set, so the stored bytes below can
        // be spread over them.
        file.createChunks();
        file.setTempFile(engine.downloadInfo.targetFilePath(name));
        std::int64_t left = stored;
        // Fills the chunks in order, each up to its own byte count: 60 bytes of a 100-byte file
        // give {26, 26, 8, 0}, and 3000 of 5000 give {1251, 1251, 498, 0}.
        for (const auto& chunk : file.chunks) {
            const std::int64_t part = std::min(left, file.chunkByteCount(*chunk));
            chunk->downloaded = part;
            left -= part;
        }
        // The file count is added on its own, apart from the chunk counts, and the release totals
        // are refreshed after each added file.
        file.addDownloadedBytes(stored);
        engine.downloadInfo.updateTotals();
        if (onDisk)
            TempDir::writeFile(file.tempFile(), std::string(static_cast<std::size_t>(*onDisk), 'x'));
        return file;
    }

    static std::vector<std::int64_t> counts(const FileInfo& file) {
        std::vector<std::int64_t> result;
        for (const auto& chunk : file.chunks)
            result.push_back(chunk->downloaded);
        return result;
    }

    static std::vector<std::pair<std::int64_t, std::int64_t>> plan(const FileInfo& file) {
        std::vector<std::pair<std::int64_t, std::int64_t>> result;
        for (const auto& chunk : file.chunks)
            result.emplace_back(chunk->start, chunk->end);
        return result;
    }

    TempDir dir;
    // Members are built in declaration order, so XDG_DATA_HOME already points into the temporary
    // folder when the engine is constructed.
    ScopedEnv dataHome{"XDG_DATA_HOME", dir.file("data")};
    Ferrymark engine;
    ReportLog log{engine};
};

TEST_F(ResumeCheck, KeepsFilesPresentAtFullSizeAndRecountsTheRelease) {
    FileInfo& partial = addFile("partial.bin", 5000, 3000, 5000);
    FileInfo& empty = addFile("empty.bin", 0, 0, 0);
    FileInfo& complete = addFile("complete.bin", 10, 10, 10);
    const ChunkInfo* firstChunk = partial.chunks[0].get();
    // A wrong release total shows that the check recounts it from the files: 3000 + 0 + 10 = 3010.
    engine.downloadInfo.downloadedBytes = 999999;

    engine.verifyFiles();

    EXPECT_TRUE(log.texts().empty());
    // The same first chunk object afterwards means a file of the right size keeps its chunks
    // instead of being replanned.
    EXPECT_EQ(partial.chunks[0].get(), firstChunk);
    EXPECT_EQ(counts(partial), (std::vector<std::int64_t>{1251, 1251, 498, 0}));
    EXPECT_EQ(partial.downloadedBytes, 3000);
    EXPECT_TRUE(empty.chunks.empty());
    EXPECT_EQ(complete.downloadedBytes, 10);
    EXPECT_EQ(engine.downloadInfo.downloadedBytes, 3010u);
    EXPECT_EQ(std::filesystem::file_size(partial.tempFile()), 5000u);
    EXPECT_TRUE(std::filesystem::exists(empty.tempFile()));
}

TEST_F(ResumeCheck, QueuesMissingAndWrongSizedFilesAgain) {
    struct Case {
        std::string label;
        std::int64_t size;
        std::int64_t stored;
        std::optional<std::int64_t> onDisk;
        std::vector<std::string> reports;
    };
    // A file found with the wrong size is reported twice, first as wrong and then as missing once
    // deleted; a file never on disk gets only the second text.
    const std::string sizeWrong = "File t.bin size is wrong! Redownload";
    const std::string missing = "File t.bin missing! Redownload";
    const std::vector<Case> table = {
        {"missing", 5000, 5000, std::nullopt, {missing}},
        {"one byte short", 5000, 2000, 4999, {sizeWrong, missing}},
        {"one byte long", 5000, 2000, 5001, {sizeWrong, missing}},
        {"empty file absent", 0, 0, std::nullopt, {missing}},
        {"empty file with a byte", 0, 0, 1, {sizeWrong, missing}},
    };
    for (const Case& c : table) {
        // Each row starts from an empty release and log; kept.bin with 60 counted bytes shows that
        // only the faulty file loses its count, the release total falling from 60 + stored to 60.
        engine.downloadInfo.reset();
        nameRelease();
        log.clear();
        addFile("kept.bin", 100, 60, 100);
        FileInfo& file = addFile("t.bin", c.size, c.stored, c.onDisk);
        engine.downloadInfo.downloadedBytes = 60 + static_cast<std::uint64_t>(c.stored);

        engine.verifyFiles();

        EXPECT_EQ(log.texts(), c.reports) << c.label;
        // Reports sent during the check carry zero byte counts and the Initializing state.
        for (const ProgressInfo& report : log.reports()) {
            EXPECT_EQ(report.downloadedBytes, 0.0f);
            EXPECT_EQ(report.totalBytes, 0.0f);
            EXPECT_EQ(report.progressState, ProgressInfo::ProgressState::Initializing);
        }
        EXPECT_FALSE(std::filesystem::exists(file.tempFile())) << c.label;
        // A new record of the same size gives the plan the faulty file must be returned to.
        FileInfo fresh("t.bin", "", c.size, "");
        fresh.createChunks();
        EXPECT_EQ(plan(file), plan(fresh)) << c.label;
        EXPECT_EQ(counts(file), std::vector<std::int64_t>(file.chunks.size(), 0)) << c.label;
        EXPECT_EQ(file.downloadedBytes, 0) << c.label;
        EXPECT_EQ(engine.downloadInfo.downloadedBytes, 60u) << c.label;
        // The resume file no longer counts what the check forgot, so the allocation may write
        // the file again.
        if (c.stored > 0) {
            // kept.bin still stores {26, 26, 8, 0}, and t.bin stores its counts after the reset.
            EXPECT_EQ(savedCounts(), (std::vector<std::vector<std::int64_t>>{{26, 26, 8, 0}, counts(file)}))
                << c.label;
        }
    }
}

TEST_F(ResumeCheck, ALinkIsNotTheFileAndGoesWithoutWhatItPointsAt) {
    struct Case {
        std::string label;
        std::function<void(const std::string& outside)> place;
        std::function<bool(const std::string& outside)> untouched;
    };
    // 5000 bytes is the planned size of t.bin, so the first row links to a file that would pass if
    // the link were followed.
    const std::string kept(5000, 'k');
    const std::vector<Case> table = {
        {"to a file of the full size", [&](const std::string& outside) { TempDir::writeFile(outside, kept); },
         [&](const std::string& outside) { return TempDir::readFile(outside) == kept; }},
        {"to nothing", [](const std::string&) {},
         [](const std::string& outside) { return !std::filesystem::exists(outside); }},
        {"to a folder",
         [](const std::string& outside) {
             std::filesystem::create_directory(outside);
             TempDir::writeFile(outside + "/keep", "k");
         },
         [](const std::string& outside) { return TempDir::readFile(outside + "/keep") == "k"; }},
    };
    const TempDir elsewhere;
    for (const Case& c : table) {
        engine.downloadInfo.reset();
        nameRelease();
        log.clear();
        FileInfo& file = addFile("t.bin", 5000, 2000, std::nullopt);
        const std::string outside = elsewhere.file(c.label);
        c.place(outside);
        // The target path itself is only a symbolic link to an entry in another temporary folder.
        std::filesystem::create_symlink(outside, file.tempFile());

        engine.verifyFiles();

        EXPECT_EQ(log.texts(), (std::vector<std::string>{"File t.bin size is wrong! Redownload",
                                                         "File t.bin missing! Redownload"}))
            << c.label;
        // symlink_status looks at the link itself, so this holds only if the link is gone, not
        // merely its target.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.tempFile()))) << c.label;
        // The entry the link pointed at stays as it was, whether a file, nothing or a folder with
        // content.
        EXPECT_TRUE(c.untouched(outside)) << c.label;
        EXPECT_EQ(file.downloadedBytes, 0) << c.label;
        // Only t.bin is listed, so the resume file must hold exactly its counts after the reset.
        EXPECT_EQ(savedCounts(), std::vector<std::vector<std::int64_t>>{counts(file)}) << c.label;
    }
}

TEST_F(ResumeCheck, AFileIsDeletedOnlyOnceTheResumeFileForgetsItsBytes) {
    FileInfo& shorter = addFile("short.bin", 5000, 2000, 4000);
    // Without the resume folder the save fails, so the check throws after reporting the wrong size
    // and the 4000-byte file is left on disk: the deletion comes only after the save.
    std::filesystem::remove_all(resumeFolder());

    EXPECT_THROW(engine.verifyFiles(), Poco::Exception);

    EXPECT_EQ(log.texts(), std::vector<std::string>{"File short.bin size is wrong! Redownload"});
    EXPECT_EQ(std::filesystem::file_size(shorter.tempFile()), 4000u);
}

TEST_F(ResumeCheck, SavesNothingWhenNoCountedByteIsForgotten) {
    addFile("kept.bin", 100, 60, 100);
    // fresh.bin counts nothing, so its missing file is reported but no counted byte is dropped and
    // no resume file is written.
    addFile("fresh.bin", 100, 0, std::nullopt);

    engine.verifyFiles();

    EXPECT_EQ(log.texts(), std::vector<std::string>{"File fresh.bin missing! Redownload"});
    EXPECT_FALSE(std::filesystem::exists(resumeFile()));
}

TEST_F(ResumeCheck, AnEmptyListCountsNothing) {
    // With no files the recount gives 0, whatever total was set before.
    engine.downloadInfo.downloadedBytes = 123;
    engine.verifyFiles();
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(engine.downloadInfo.downloadedBytes, 0u);
}

TEST_F(ResumeCheck, EndsAtAWrongSizedEntryThatCannotBeDeleted) {
    FileInfo& stuck = addFile("stuck.bin", 1, 0, std::nullopt);
    // A non-empty folder resists a plain deletion, even by root.
    std::filesystem::create_directory(stuck.tempFile());
    TempDir::writeFile(stuck.tempFile() + "/keep", "k");
    // The size is made one more than what Poco reports for the folder, so it differs from the
    // folder's size on any file system; the chunks are then replanned for that size.
    stuck.setSize(static_cast<std::int64_t>(Poco::File(stuck.tempFile()).getSize()) + 1);
    stuck.createChunks();
    FileInfo& later = addFile("later.bin", 100, 40, std::nullopt);
    // stuck.bin counts nothing, so no save is due for it; later.bin's {26, 14, 0, 0} and the total
    // 777 must survive the throw, showing the check stops at stuck.bin before reaching later.bin
    // or recounting.
    engine.downloadInfo.downloadedBytes = 777;

    EXPECT_THROW(engine.verifyFiles(), Poco::Exception);

    EXPECT_EQ(log.texts(), std::vector<std::string>{"File stuck.bin size is wrong! Redownload"});
    EXPECT_TRUE(std::filesystem::exists(stuck.tempFile() + "/keep"));
    EXPECT_EQ(later.downloadedBytes, 40);
    EXPECT_EQ(counts(later), (std::vector<std::int64_t>{26, 14, 0, 0}));
    EXPECT_EQ(engine.downloadInfo.downloadedBytes, 777u);
}

} // namespace
