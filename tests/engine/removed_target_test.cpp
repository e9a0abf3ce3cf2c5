// The target folder taken away while the transfer writes into it: the file fails by name, the
// resume file counts nothing that its path does not hold, and RESUME ends identical.

#include "transfer_fixture.h"

#include <filesystem>

namespace transfer {
namespace {

namespace fs = std::filesystem;

struct Removal {
    std::string name;
    std::size_t during;  // the file being received when the folder goes
    bool fileInItsPlace; // a plain file of the folder's name stands where it was
};

void PrintTo(const Removal& removal, std::ostream* out) {
    *out << removal.name;
}

class FolderRemoved : public ReleaseTest, public ::testing::WithParamInterface<Removal> {
protected:
    FolderRemoved() {
        for (const std::string& content : contents) {
            const std::string name = "data0" + std::to_string(files.size()) + ".pak";
            // Four connections of 1 KiB every 10 ms: the first file takes more than half a second.
            server.setHandler("/" + name, [content](Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response) {
                trickle(request, response, content, 1024, 10);
            });
            files.push_back(&addFile(name, content));
        }
    }
    ~FolderRemoved() override { engine->waitForWorkToStop(); }

    // Starts a download task and waits for its resting state; the last report of the road.
    std::string runTask(const std::function<void()>& meanwhile = [] {}) {
        log.clear();
        engine->startDownload();
        meanwhile();
        const bool ended = log.waitFor([](const std::vector<ReportLog::Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(), [](const ReportLog::Entry& entry) {
                return entry.stateWord == StateWord::ResumeReady ||
                       entry.stateWord == StateWord::InstallerReady ||
                       entry.stateWord == StateWord::DownloadReady;
            });
        });
        engine->waitForWorkToStop();
        const std::vector<std::string> road = log.stateRoad();
        return ended && !road.empty() ? road.back() : "no end";
    }

    static bool waitUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    const std::vector<std::string> contents{patterned(256 * 1024, 31), patterned(64 * 1024, 32)};
    std::vector<FileInfo*> files;
    ReportLog log{*engine};
};

TEST_P(FolderRemoved, FailsTheFileCountsNothingThatIsGoneAndAResumeEndsIdentical) {
    const Removal& removal = GetParam();
    const FileInfo& during = *files[removal.during];

    const std::string failed = runTask([&] {
        ASSERT_TRUE(waitUntil([&] { return during.downloadedBytes > 0; }));
        fs::remove_all(targetFolder());
        if (removal.fileInItsPlace)
            TempDir::writeFile(targetFolder(), "not a folder");
    });

    // Whatever was written into the files of the folder went with it.
    EXPECT_EQ(failed, "RESUMEREADY:Failed downloading data00.pak!!.");
    expectStoredCountsHeld(resumeFile(), contents, "after the removal");
    for (const FileInfo* file : files)
        EXPECT_EQ(file->downloadedBytes, 0) << file->name();
    EXPECT_EQ(engine->downloadInfo.downloadedBytes, 0u);

    if (removal.fileInItsPlace) {
        EXPECT_EQ(runTask(), "DOWNLOADREADY:Download folder is invalid!");
        fs::remove(targetFolder());
    }
    EXPECT_EQ(runTask(), "INSTALLERREADY:Done.");
    expectStoredCountsHeld(resumeFile(), contents, "after the resume");
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(fileDigest(files[i]->tempFile()), digest(contents[i])) << files[i]->name();
}

INSTANTIATE_TEST_SUITE_P(Moments, FolderRemoved,
                         ::testing::Values(Removal{"InTheFirstFile", 0, false},
                                           Removal{"InTheFirstFileAndAFileInItsPlace", 0, true},
                                           Removal{"InTheLastFile", 1, false}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });

} // namespace
} // namespace transfer
