#include "ferrymark.h"
#include "path_rules.h"
#include "platform_posix.h"
#include "report_log.h"
#include "scoped_env.h"
#include "session_fixture.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_pe.h"
#include "wine_stand_in.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::PathStyle;

// Each path style gets five rows: a name already ending in .exe, no extension, another extension,
// an upper-case .EXE, and a folder with a trailing separator. join keeps a doubled separator, as
// in "C:\\Games\\\\setup", while installerLaunchPath collapses it to one and puts ".exe" in place
// of any extension, so "setup.bin" becomes "setup.exe" rather than "setup.bin.exe".
TEST(InstallerLaunchPath, JoinedPathGetsOneSeparatorAndTheExeExtension) {
    struct Case {
        PathStyle style;
        std::string folder;
        std::string installer;
        std::string downloaded;
        std::string launch;
    };
    const std::vector<Case> cases{
        {PathStyle::Windows, "C:\\Games", "setup.exe", "C:\\Games\\setup.exe", "C:\\Games\\setup.exe"},
        {PathStyle::Windows, "C:\\Games", "setup", "C:\\Games\\setup", "C:\\Games\\setup.exe"},
        {PathStyle::Windows, "C:\\Games", "setup.bin", "C:\\Games\\setup.bin", "C:\\Games\\setup.exe"},
        {PathStyle::Windows, "C:\\Games", "setup.EXE", "C:\\Games\\setup.EXE", "C:\\Games\\setup.exe"},
        {PathStyle::Windows, "C:\\Games\\", "setup", "C:\\Games\\\\setup", "C:\\Games\\setup.exe"},
        {PathStyle::Posix, "/home/ann/Games", "setup.exe", "/home/ann/Games/setup.exe",
         "/home/ann/Games/setup.exe"},
        {PathStyle::Posix, "/home/ann/Games", "setup", "/home/ann/Games/setup", "/home/ann/Games/setup.exe"},
        {PathStyle::Posix, "/home/ann/Games", "setup.bin", "/home/ann/Games/setup.bin",
         "/home/ann/Games/setup.exe"},
        {PathStyle::Posix, "/home/ann/Games", "setup.EXE", "/home/ann/Games/setup.EXE",
         "/home/ann/Games/setup.exe"},
        {PathStyle::Posix, "/home/ann/Games/", "setup", "/home/ann/Games//setup",
         "/home/ann/Games/setup.exe"},
    };
    for (const Case& c : cases) {
        const std::string downloaded = pathrules::join(c.folder, c.installer, c.style);
        EXPECT_EQ(downloaded, c.downloaded);
        // The rows carry no name, so the downloaded path is streamed to identify a failing row.
        EXPECT_EQ(pathrules::installerLaunchPath(downloaded, c.style), c.launch) << downloaded;
    }
}

// Each case is the chain of entries from the top folder down to the file, given as mode and owner.
// onlyUserCanReplace must be true only when nobody but the given user or root can rename or
// rewrite any of them. By the table, a group or other write bit on a folder or the file fails the
// chain. A sticky folder passes when root or the user owns it. The sticky bit on a file counts for
// nothing. A link passes only when the user owns it, and the chain must end in a regular file; an
// empty chain fails.
TEST(InstallerOwnership, OnlyTheUserAndRootMayChangeAnyEntryOnTheWay) {
    using platform::PathEntry;
    constexpr std::uint32_t root = 0;
    constexpr std::uint32_t user = 1000;
    constexpr std::uint32_t other = 1001;
    const auto folder = [](std::uint32_t mode, std::uint32_t owner) {
        return PathEntry{S_IFDIR | mode, owner};
    };
    const auto file = [](std::uint32_t mode, std::uint32_t owner) {
        return PathEntry{S_IFREG | mode, owner};
    };
    // Links always carry mode 0777, so only their owner can change the outcome of a case.
    const auto link = [](std::uint32_t owner) { return PathEntry{S_IFLNK | 0777, owner}; };
    // Every non-empty chain starts at this root-owned 0755 folder, so only the entries below it
    // vary.
    const PathEntry top = folder(0755, root);

    struct Case {
        const char* name;
        std::vector<PathEntry> way;
        std::uint32_t user;
        bool onlyUser;
    };
    const std::vector<Case> cases{
        {"the user's own folder", {top, folder(0755, user), file(0644, user)}, user, true},
        {"folders and file of root", {top, folder(0755, root), file(0755, root)}, user, true},
        {"private folder, file readable by all", {top, folder(0700, user), file(0444, user)}, user, true},
        {"folder owned by another user", {top, folder(0755, other), file(0644, user)}, user, false},
        {"file owned by another user", {top, folder(0755, user), file(0644, other)}, user, false},
        {"root's folder with a folder of another user in it",
         {top, folder(0755, other), folder(0755, user), file(0644, user)},
         user,
         false},
        {"folder writable by group", {top, folder(0775, user), file(0644, user)}, user, false},
        {"folder writable by others", {top, folder(0757, user), file(0644, user)}, user, false},
        {"folder above writable by others",
         {top, folder(0777, root), folder(0755, user), file(0644, user)},
         user,
         false},
        {"file writable by group", {top, folder(0755, user), file(0664, user)}, user, false},
        {"file writable by others", {top, folder(0755, user), file(0646, user)}, user, false},
        {"sticky folder of root writable by all, as /tmp",
         {top, folder(01777, root), folder(0700, user), file(0644, user)},
         user,
         true},
        {"sticky folder writable by group", {top, folder(01770, user), file(0644, user)}, user, true},
        {"sticky folder of another user", {top, folder(01777, other), file(0644, user)}, user, false},
        {"another user's file in a sticky folder",
         {top, folder(01777, root), file(0644, other)},
         user,
         false},
        {"the sticky bit on a file protects nothing",
         {top, folder(0755, user), file(01666, user)},
         user,
         false},
        {"a link of the user on the way",
         {top, link(user), folder(0755, user), file(0644, user)},
         user,
         true},
        {"a link of another user on the way",
         {top, folder(01777, root), link(other), folder(0755, user), file(0644, user)},
         user,
         false},
        {"a link at the end", {top, folder(0755, user), link(user)}, user, false},
        {"a folder at the end", {top, folder(0755, user)}, user, false},
        {"nothing seen", {}, user, false},
        {"root's own folder", {top, folder(0700, root), file(0644, root)}, root, true},
        {"root and a folder of another user", {top, folder(0755, user), file(0644, root)}, root, false},
    };
    // The case name is streamed so that a failing row is identified by its description.
    for (const Case& c : cases)
        EXPECT_EQ(platform::onlyUserCanReplace(c.way, c.user), c.onlyUser) << c.name;
}

// Every failed launch must report exactly this text; the tests compare it byte for byte, including
// its wording.
const std::string errorText = "Error launching installer! Please restart downloader ant try again!";

// What makeFile puts under a name in the target folder before INSTALL runs.
enum class Content {
    Installer,
    EarlierCopy,
    Unsigned,
    DanglingLink,
    LinkToNothingOutside,
    LinkToInstaller,
    Fifo
};
using Wine = WineStandIn::Kind;

struct LaunchCase {
    const char* name;
    std::string installer;
    std::map<std::string, Content> files; // in the target folder before INSTALL
    Wine wine;
    std::string started; // the file wine is given; empty when the launch must fail
    // Appended to the folder handed to the engine. With "/", the engine sees a trailing separator,
    // while the expected start path is still built from the folder without it.
    std::string folderSuffix = "";
    // Changes the target folder (under root) once its files are there: modes, links.
    std::function<void(const std::string& root, const std::string& folder)> arrange = {};
};

// Moves the folder to root/real and puts a link to it, pointing at target, in its place.
std::string linkFolder(const std::string& root, const std::string& folder, const std::string& target) {
    const std::string real = root + "/real";
    std::filesystem::rename(folder, real);
    // A relative target such as "real" resolves against the folder that holds the link, which is
    // root, so both forms lead to the moved folder.
    std::filesystem::create_directory_symlink(target, folder);
    return real;
}

// gtest prints a parameter through this in failure messages, so only the case name appears rather
// than the struct's raw bytes.
void PrintTo(const LaunchCase& c, std::ostream* out) {
    *out << c.name;
}

// A target folder of the user's and a publisher that signs installers.
class InstallerFolder : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialise in declaration order, so dir exists before this path is built from it;
    // the folder itself is only created in SetUp.
    std::string folder = dir.file("Games");
    TestCa publisher{dir.path(), "publisher"};
    // Installers signed by this signer verify only because each test points SSL_CERT_FILE at the
    // publisher's certificate.
    TestCa::Issued signer = publisher.issueCodeSigning("signer");

    // Modes as a user's own folder has them, whatever the umask.
    void SetUp() override {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }

    // Each content ends with mode 0644 on the name. The link cases return early because chmod
    // would follow the link: it would fail on a dangling one, or change the file the link leads
    // to.
    void makeFile(const std::string& name, Content content) {
        const std::string path = folder + "/" + name;
        switch (content) {
        case Content::Installer:
            // Installer and EarlierCopy differ only in their payload label, so their bytes and
            // digests differ and the test can tell which of them ran.
            testpe::writeSigned(path, signer, testpe::Kind::Pe32, "installer");
            break;
        case Content::EarlierCopy:
            testpe::writeSigned(path, signer, testpe::Kind::Pe32, "earlier copy");
            break;
        case Content::Unsigned:
            TempDir::writeFile(path, testpe::image());
            break;
        case Content::DanglingLink:
            // The "gone" folder is never created, so this link dangles.
            std::filesystem::create_symlink(dir.file("gone/setup.exe"), path);
            return;
        case Content::LinkToNothingOutside:
            // outside() is never created either. Anything written through this link would create
            // it, which the launch test checks at its end.
            std::filesystem::create_symlink(outside(), path);
            return;
        case Content::LinkToInstaller:
            // A verified installer that lies outside the target folder and is reachable only
            // through the link.
            testpe::writeSigned(dir.file("elsewhere.exe"), signer, testpe::Kind::Pe32, "installer");
            ::chmod(dir.file("elsewhere.exe").c_str(), 0644);
            std::filesystem::create_symlink(dir.file("elsewhere.exe"), path);
            return;
        case Content::Fifo:
            ::mkfifo(path.c_str(), 0644);
            break;
        }
        ::chmod(path.c_str(), 0644);
    }

    // A file outside the target folder that a copy through a link would create.
    std::string outside() const { return dir.file("outside.exe"); }

    // Maps each name directly in the target folder to its bytes, or to "link" or "fifo";
    // subfolders are not walked.
    std::map<std::string, std::string> folderContents() const {
        std::map<std::string, std::string> contents;
        // When arrange has put a link in the folder's place, the iterator lists the directory that
        // the link leads to.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            contents[entry.path().filename().string()] = describe(entry);
        return contents;
    }

    // An engine at INSTALL: every byte of the release there, in the folder given, with this installer.
    static void prepareInstall(Ferrymark& engine, const std::string& folder, const std::string& installer) {
        engine.downloadInfo.setTempFolder(folder);
        engine.downloadInfo.setInstaller(installer);
        engine.downloadInfo.totalDownloadSize = 4096;
        engine.downloadInfo.downloadedBytes = 4096;
        engine.setProgressState(StateWord::InstallerReady);
    }

    // The file's bytes, or what else stands there; a FIFO is never opened, since that would wait.
    static std::string describe(const std::filesystem::directory_entry& entry) {
        // symlink_status keeps a link from being followed. Links are tested first, so a link to a
        // FIFO still reads as "link".
        if (std::filesystem::is_symlink(entry.symlink_status()))
            return "link";
        if (std::filesystem::is_fifo(entry.symlink_status()))
            return "fifo";
        return TempDir::readFile(entry.path());
    }

    // Read and write for the user alone, as INSTALL's copy must be.
    static bool userAlone(const std::string& path) {
        struct stat status {};
        // lstat does not follow a link, and only the nine permission bits are compared, so 0600
        // must match exactly.
        return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
    }
};

class InstallerLaunch : public InstallerFolder, public ::testing::WithParamInterface<LaunchCase> {};

// Lays out the case's files, applies arrange, snapshots the folder, runs startInstaller once, then
// checks the report, what wine received, and that the folder is unchanged apart from any copy.
TEST_P(InstallerLaunch, StartsTheVerifiedInstallerOrReportsTheError) {
    const LaunchCase& c = GetParam();
    for (const auto& [name, content] : c.files)
        makeFile(name, content);
    if (c.arrange)
        c.arrange(dir.path(), folder);
    const WineStandIn wine(dir, c.wine);
    // The snapshot is taken after arrange and makeFile, so the final comparison sees only what
    // startInstaller changed.
    const std::map<std::string, std::string> before = folderContents();

    ScopedEnv trust("SSL_CERT_FILE", publisher.certificatePath());
    // Only the stand-in's folder, so that a real wine elsewhere on the machine is never found.
    ScopedEnv path("PATH", wine.folder());
    // The started program must see this value (it is the last recorded item), which shows the
    // application's environment is handed on.
    ScopedEnv mark("INSTALLER_TEST_MARK", "from the application");

    Ferrymark engine;
    prepareInstall(engine, folder + c.folderSuffix, c.installer);
    ReportLog log(engine);

    engine.startInstaller();

    // Both reports are posted on the calling thread, so they are there when the call returns.
    const std::vector<ReportLog::Entry> entries = log.entries();
    // Exactly one report is expected for either outcome; on success and on failure, both byte
    // counts are reset to zero.
    ASSERT_EQ(entries.size(), 1u);
    const ProgressInfo& report = entries[0].info;
    EXPECT_EQ(report.downloadedBytes, 0.0f);
    EXPECT_EQ(report.totalBytes, 0.0f);
    EXPECT_FALSE(report.ignoreMessage);

    std::map<std::string, std::string> after = folderContents();
    if (c.started.empty()) {
        EXPECT_EQ(report.progress.toStdString(), errorText);
        EXPECT_EQ(report.progressState, ProgressInfo::ProgressState::Error);
        EXPECT_FALSE(report.shouldQuit);
        EXPECT_EQ(entries[0].stateWord, StateWord::Error);
        EXPECT_EQ(engine.getProgressState(), StateWord::Error);
        if (c.wine == Wine::Recording) {
            EXPECT_TRUE(wine.waitForStart(std::chrono::milliseconds(300)).empty()) << "something was started";
        }
    } else {
        EXPECT_EQ(report.progress.toStdString(), "Installer launched.");
        EXPECT_EQ(report.progressState, ProgressInfo::ProgressState::Initializing);
        EXPECT_TRUE(report.shouldQuit);
        EXPECT_EQ(entries[0].stateWord, StateWord::InstallerReady);
        EXPECT_EQ(engine.getProgressState(), StateWord::InstallerReady);

        const std::vector<std::string> recorded = wine.waitForStart(std::chrono::seconds(10));
        // Recorded items are compared in order: "1", the full launched path, the test's working
        // directory, then the mark's value.
        const std::vector<std::string> expected{
            "1", folder + "/" + c.started, std::filesystem::current_path().string(), "from the application"};
        EXPECT_EQ(recorded, expected);

        // A copy is made only when the launch name was missing, and it is the downloaded file.
        const std::string startedBytes =
            before.count(c.started) ? before.at(c.started) : before.at(c.installer);
        // A fresh copy must exist, equal the downloaded file, and have mode 0600. It is then
        // dropped from the after-map so the final check covers only the files that were there
        // before.
        if (before.count(c.started) == 0) {
            ASSERT_EQ(after.count(c.started), 1u);
            EXPECT_EQ(after[c.started], before.at(c.installer));
            EXPECT_TRUE(userAlone(folder + "/" + c.started));
            after.erase(c.started);
        }
        EXPECT_EQ(wine.waitForDigest(std::chrono::seconds(10)), WineStandIn::digestOf(startedBytes));
    }
    // Holds on success and failure alike: every file present before keeps its content, and no
    // other file appears.
    EXPECT_EQ(after, before) << "the downloaded files stay as they were";
    EXPECT_FALSE(std::filesystem::exists(outside())) << "the copy went through a link";
}

// Launches happen directly from setup.exe or after copying the download to it, including in a
// sticky folder and through a folder link that leads to the user's folder. Failures cover a
// missing or unsigned installer, a launch name taken by a link, wine absent or not executable,
// group or other write access on the folder, a folder above it or the installer, a link or FIFO at
// the downloaded name, and a folder link leading to a folder others may write. Test names come
// from the name field, so each must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerLaunch,
    ::testing::Values(
        LaunchCase{
            "ExePresent", "setup.exe", {{"setup.exe", Content::Installer}}, Wine::Recording, "setup.exe"},
        LaunchCase{"OnlyNameWithoutExtensionPresent",
                   "setup",
                   {{"setup", Content::Installer}},
                   Wine::Recording,
                   "setup.exe",
                   "/"},
        LaunchCase{"CopyFromAnEarlierRunPresent",
                   "setup",
                   {{"setup", Content::Installer}, {"setup.exe", Content::EarlierCopy}},
                   Wine::Recording,
                   "setup.exe"},
        LaunchCase{"OtherExtensionCopiedToExe",
                   "setup.bin",
                   {{"setup.bin", Content::Installer}},
                   Wine::Recording,
                   "setup.exe"},
        LaunchCase{"NeitherPresent", "setup", {}, Wine::Recording, ""},
        LaunchCase{"NotVerified", "setup.exe", {{"setup.exe", Content::Unsigned}}, Wine::Recording, ""},
        LaunchCase{"CopyFails",
                   "setup",
                   {{"setup", Content::Installer}, {"setup.exe", Content::DanglingLink}},
                   Wine::Recording,
                   ""},
        LaunchCase{"LinkToNothingAtTheLaunchPath",
                   "setup",
                   {{"setup", Content::Installer}, {"setup.exe", Content::LinkToNothingOutside}},
                   Wine::Recording,
                   ""},
        LaunchCase{"NoWineOnPath", "setup.exe", {{"setup.exe", Content::Installer}}, Wine::Missing, ""},
        LaunchCase{
            "WineNotExecutable", "setup.exe", {{"setup.exe", Content::Installer}}, Wine::NotExecutable, ""},
        // wine reads the program only after it has started: whoever may change it meanwhile could
        // have it run something unverified.
        LaunchCase{"FolderWritableByOthers",
                   "setup.exe",
                   {{"setup.exe", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string&, const std::string& folder) { ::chmod(folder.c_str(), 0777); }},
        LaunchCase{"FolderWritableByGroup",
                   "setup.exe",
                   {{"setup.exe", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string&, const std::string& folder) { ::chmod(folder.c_str(), 0775); }},
        LaunchCase{"FolderAboveWritableByOthers",
                   "setup.exe",
                   {{"setup.exe", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string& root, const std::string&) { ::chmod(root.c_str(), 0777); }},
        LaunchCase{"InstallerWritableByOthers",
                   "setup.exe",
                   {{"setup.exe", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string&, const std::string& folder) {
                       ::chmod((folder + "/setup.exe").c_str(), 0646);
                   }},
        // The check comes before the copy: where it fails, nothing is copied.
        LaunchCase{"NothingCopiedInAFolderWritableByOthers",
                   "setup",
                   {{"setup", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string&, const std::string& folder) { ::chmod(folder.c_str(), 0777); }},
        LaunchCase{"NothingCopiedFromAnInstallerWritableByOthers",
                   "setup",
                   {{"setup", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string&, const std::string& folder) {
                       ::chmod((folder + "/setup").c_str(), 0646);
                   }},
        LaunchCase{"NothingCopiedThroughALinkAtTheDownloadedName",
                   "setup",
                   {{"setup", Content::LinkToInstaller}},
                   Wine::Recording,
                   ""},
        // Opened for reading, a FIFO would wait for a writer.
        LaunchCase{"NothingCopiedFromAFifo", "setup", {{"setup", Content::Fifo}}, Wine::Recording, ""},
        // Others may add files there, but only the user may rename or delete the user's own.
        LaunchCase{"StickyFolderWritableByOthers",
                   "setup",
                   {{"setup", Content::Installer}},
                   Wine::Recording,
                   "setup.exe",
                   "",
                   [](const std::string&, const std::string& folder) { ::chmod(folder.c_str(), 01777); }},
        LaunchCase{
            "LaunchPathIsALink", "setup.exe", {{"setup.exe", Content::LinkToInstaller}}, Wine::Recording, ""},
        // The folder is judged where its link leads.
        LaunchCase{
            "FolderLinkedToTheUsersFolder",
            "setup.exe",
            {{"setup.exe", Content::Installer}},
            Wine::Recording,
            "setup.exe",
            "",
            [](const std::string& root, const std::string& folder) { linkFolder(root, folder, "real"); }},
        LaunchCase{"FolderLinkedToAFolderOthersMayWrite",
                   "setup.exe",
                   {{"setup.exe", Content::Installer}},
                   Wine::Recording,
                   "",
                   "",
                   [](const std::string& root, const std::string& folder) {
                       ::chmod(linkFolder(root, folder, root + "/real").c_str(), 0777);
                   }}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

// The system's disk that, once, puts a link to the user's private file in the downloaded
// installer's place and moves the installer aside (a rename keeps the file itself): either
// between the look at that name and its opening, or right after its opening.
class SwappingDisk : public platform::Disk {
public:
    // BeforeTheOpen swaps when the installer's name is looked up or opened; AfterTheOpen swaps
    // only once it has been opened.
    enum class Moment { BeforeTheOpen, AfterTheOpen };

    SwappingDisk(Moment moment, std::string installer, std::string privateFile)
        : moment(moment), installer(std::move(installer)), privateFile(std::move(privateFile)) {}

    // The entry is read before the swap, so the caller receives the real installer's entry while
    // the name already holds the link.
    Entry entryAt(const std::string& path) override {
        const Entry entry = Disk::entryAt(path);
        if (path == installer && moment == Moment::BeforeTheOpen)
            swap();
        return entry;
    }
    // With AfterTheOpen, the descriptor is obtained before the swap, so it still refers to the
    // installer, which the rename only moves aside.
    std::intptr_t openUnreplaceable(const std::string& path) override {
        if (path == installer && moment == Moment::BeforeTheOpen)
            swap();
        const std::intptr_t opened = Disk::openUnreplaceable(path);
        if (path == installer && moment == Moment::AfterTheOpen)
            swap();
        return opened;
    }

    // The test checks this flag to confirm the swap really happened during the run.
    bool swapped = false;

private:
    // Runs once at most, even though both overrides may call it for the same path. The ".moved"
    // name stays in the same folder, so the rename keeps the same file.
    void swap() {
        if (swapped)
            return;
        std::filesystem::rename(installer, installer + ".moved");
        std::filesystem::create_symlink(privateFile, installer);
        swapped = true;
    }

    const Moment moment;
    const std::string installer;
    const std::string privateFile;
};

// Tells whether anything opened or read the file since the watch began.
class ReadWatch {
public:
    // Non-blocking, so read() returns at once. The watch sits on the file itself, so opening it
    // through a link is reported as well.
    explicit ReadWatch(const std::string& path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~ReadWatch() { ::close(fd); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // A non-blocking read with no queued event returns -1, while a positive count means at least
    // one open or access happened. Events read here are consumed, so a second call can give false.
    bool read() const {
        // Aligned so the buffer can hold inotify_event records.
        alignas(inotify_event) char events[4096];
        return ::read(fd, events, sizeof events) > 0;
    }

private:
    const int fd;
};

struct SwapCase {
    const char* name;
    SwappingDisk::Moment moment;
    // Whether the run must still launch the installer despite the swap.
    bool launched;
};

void PrintTo(const SwapCase& c, std::ostream* out) {
    *out << c.name;
}

class InstallerSwapped : public InstallerFolder, public ::testing::WithParamInterface<SwapCase> {};

// Another user who may write to the folder puts a link to one of the user's private files in the
// installer's place while INSTALL is at work: the copy holds the installer that was checked or
// nothing, never the private file.
TEST_P(InstallerSwapped, TheCopyReadsTheInstallerThatWasCheckedOrNothing) {
    makeFile("setup", Content::Installer);
    const std::string installer = TempDir::readFile(folder + "/setup");
    const std::string privateFile = dir.file("id_ed25519");
    TempDir::writeFile(privateFile, "the user's private key");
    ::chmod(privateFile.c_str(), 0600);
    // The private file is written before the watch begins, so only opens made during the run are
    // counted.
    const ReadWatch watch(privateFile);
    const WineStandIn wine(dir);
    ScopedEnv trust("SSL_CERT_FILE", publisher.certificatePath());
    ScopedEnv path("PATH", wine.folder());
    SwappingDisk disk(GetParam().moment, folder + "/setup", privateFile);
    Ferrymark engine;
    // The engine uses this overriding disk for its lookups and opens; disk is declared before
    // engine, so it outlives it.
    engine.disk = &disk;
    prepareInstall(engine, folder, "setup");
    ReportLog log(engine);

    engine.startInstaller();

    // Both moments must have swapped, which shows the engine looked up or opened the installer's
    // own path.
    EXPECT_TRUE(disk.swapped);
    EXPECT_FALSE(watch.read()) << "the private file was read";
    const std::string copy = folder + "/setup.exe";
    if (GetParam().launched) {
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Installer launched."});
        EXPECT_EQ(TempDir::readFile(copy), installer);
        EXPECT_EQ(wine.waitForDigest(std::chrono::seconds(10)), WineStandIn::digestOf(installer));
    } else {
        EXPECT_EQ(log.texts(), std::vector<std::string>{errorText});
        // symlink_status makes a dangling link named setup.exe count as a copy too.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy))) << "a copy was made";
        EXPECT_TRUE(wine.waitForStart(std::chrono::milliseconds(300)).empty()) << "something was started";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InstallerSwapped,
    ::testing::Values(SwapCase{"BeforeTheOpen", SwappingDisk::Moment::BeforeTheOpen, false},
                      SwapCase{"AfterTheOpen", SwappingDisk::Moment::AfterTheOpen, true}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A release whose installer is named "setup", downloaded and installed in one version and then in
// the next, as a user meets it.
class InstallerAcrossVersions : public SessionTest {
protected:
    TempDir dir;
    TestCa publisher{dir.path(), "publisher"};
    TestCa::Issued signer = publisher.issueCodeSigning("signer");
    ScopedEnv trust{"SSL_CERT_FILE", publisher.certificatePath()};
    WineStandIn wine{dir};

    // Publishes the version with an installer of its own; returns the installer's bytes.
    std::string publish(int version) {
        // Each version writes its own file with its own label, so the two installers' bytes and
        // digests differ.
        const std::string path = dir.file("setup-" + std::to_string(version));
        testpe::writeSigned(path, signer, testpe::Kind::Pe32, "version " + std::to_string(version));
        const std::string installer = TempDir::readFile(path);
        server.setFile("/setup", installer);
        // For version 7, this serves a manifest naming "Game", run "setup", version 7, and one
        // file "setup" at the server's /setup URL with the installer's exact byte size.
        serveEncrypted("/manifest.dat", R"({"name":"Game","run":"setup","version":)" +
                                            std::to_string(version) + R"(,"files":[{"url":")" +
                                            server.url("/setup") + R"(","name":"setup","size":)" +
                                            std::to_string(installer.size()) + "}]}");
        return installer;
    }

    // A new start of the application: bootstrap, DOWNLOAD into the proposed folder, INSTALL.
    // Returns the digest of what the installer's start ran.
    std::string downloadAndInstall() {
        log.reset();
        engine.reset();
        wine.clear();
        runBootstrap();
        EXPECT_EQ(engine->getProgressState(), "DOWNLOADREADY");
        engine->startDownload();
        EXPECT_TRUE(log->waitForText("Done."));
        engine->waitForWorkToStop();
        EXPECT_EQ(engine->getProgressState(), "INSTALLERREADY");

        ScopedEnv path("PATH", wine.folder());
        engine->startInstaller();
        EXPECT_EQ(log->texts().back(), "Installer launched.");
        const std::vector<std::string> started = wine.waitForStart(std::chrono::seconds(10));
        // The second recorded item is the launched path; "nothing" stands in when fewer items were
        // recorded, so a missing start fails the comparison instead of indexing out of range.
        EXPECT_EQ(started.size() > 1 ? started[1] : "nothing", releaseFolder() + "/setup.exe");
        return wine.waitForDigest(std::chrono::seconds(10));
    }
};

TEST_F(InstallerAcrossVersions, TheNewVersionStartsItsOwnInstallerNotTheOldCopy) {
    const std::string seventh = publish(7);
    // The second run must start version 8 and leave setup.exe holding version 8's bytes, not the
    // copy made for version 7.
    EXPECT_EQ(downloadAndInstall(), WineStandIn::digestOf(seventh));

    const std::string eighth = publish(8);
    EXPECT_EQ(downloadAndInstall(), WineStandIn::digestOf(eighth));
    EXPECT_EQ(TempDir::readFile(releaseFolder() + "/setup.exe"), eighth);
}

// Where the download goes, and what INSTALL then does, under a umask that lets the group write
// whatever is created (as where every user has a private group). "$D" stands for the local
// application-data folder, "$T" for a temporary folder; the folders made are those missing
// before the download.
struct UmaskCase {
    const char* name;
    std::string chosen; // empty: the folder proposed
    std::vector<std::string> made;
    std::optional<std::string> existingMode; // of the chosen folder, there before, in octal
    bool launched;
};

void PrintTo(const UmaskCase& c, std::ostream* out) {
    *out << c.name;
}

class FoldersUnderAGroupUmask : public InstallerAcrossVersions,
                                public ::testing::WithParamInterface<UmaskCase> {
protected:
    // umask 002 is set before the fixture's other members and the test body run, and the previous
    // value is restored on destruction; without the override, folders would come out as 0775.
    FoldersUnderAGroupUmask() : umaskBefore(::umask(002)) {}
    ~FoldersUnderAGroupUmask() override { ::umask(umaskBefore); }

    // "$D/Game" becomes dataFolder + "/Game" and "$T/Shared" becomes the temp path + "/Shared".
    // "$D/.." names the folder above dataFolder. An empty text stays empty, which means the
    // proposed folder.
    std::string placed(const std::string& text) const {
        if (text.rfind("$D", 0) == 0)
            return dataFolder + text.substr(2);
        if (text.rfind("$T", 0) == 0)
            return dir.path() + text.substr(2);
        return text;
    }

    // In octal, as chmod takes it.
    static std::string modeOf(const std::string& path) {
        // The stat result is not checked; a missing path leaves status zeroed and yields "0".
        struct stat status {};
        ::stat(path.c_str(), &status);
        std::ostringstream octal;
        // Masking with 07777 keeps the special bits, so 0755 prints "755" and a sticky 01777
        // prints "1777".
        octal << std::oct << (status.st_mode & 07777);
        return octal.str();
    }

    const mode_t umaskBefore;
    // Missing, so that the engine makes it and the folder above it.
    const std::string dataFolder = dataHome.file("share/data");
    ScopedEnv missingDataFolder{"XDG_DATA_HOME", dataFolder};
};

TEST_P(FoldersUnderAGroupUmask, AreMadeForTheUserAloneAndAChosenOneIsLeftAsItIs) {
    const UmaskCase& c = GetParam();
    const std::string installer = publish(7);
    const std::string chosen = placed(c.chosen);
    if (c.existingMode) {
        std::filesystem::create_directory(chosen);
        ::chmod(chosen.c_str(), static_cast<mode_t>(std::stoul(*c.existingMode, nullptr, 8)));
    }
    runBootstrap();
    ASSERT_EQ(engine->getProgressState(), "DOWNLOADREADY");
    if (!chosen.empty())
        engine->downloadFolderSelected(QString::fromStdString("file://" + chosen));
    engine->startDownload();
    ASSERT_TRUE(log->waitForText("Done."));
    engine->waitForWorkToStop();
    ASSERT_EQ(engine->getProgressState(), "INSTALLERREADY");

    // Every folder the engine made must be 0755 despite umask 002.
    for (const std::string& folder : c.made)
        EXPECT_EQ(modeOf(placed(folder)), "755") << folder;
    if (c.existingMode) {
        // A folder that existed before keeps the mode it had.
        EXPECT_EQ(modeOf(chosen), *c.existingMode);
    }

    ScopedEnv path("PATH", wine.folder());
    engine->startInstaller();
    if (!c.launched) {
        EXPECT_EQ(log->texts().back(), errorText);
        EXPECT_TRUE(wine.waitForStart(std::chrono::milliseconds(300)).empty()) << "something was started";
        return;
    }
    EXPECT_EQ(log->texts().back(), "Installer launched.");
    const std::string target = chosen.empty() ? placed("$D/Game") : chosen;
    const std::vector<std::string> started = wine.waitForStart(std::chrono::seconds(10));
    EXPECT_EQ(started.size() > 1 ? started[1] : "nothing", target + "/setup.exe");
    EXPECT_EQ(wine.waitForDigest(std::chrono::seconds(10)), WineStandIn::digestOf(installer));
}

// In the third case, the chosen 775 folder stays 775, so INSTALL refuses to launch; its made list
// names only "$D/Game".
INSTANTIATE_TEST_SUITE_P(
    Folders, FoldersUnderAGroupUmask,
    ::testing::Values(UmaskCase{"TheProposedOne", "", {"$D/..", "$D", "$D/Game"}, std::nullopt, true},
                      UmaskCase{"AChosenOneMissingWithTheFoldersAboveIt",
                                "$T/Games/Ferry",
                                {"$D/..", "$D", "$D/Game", "$T/Games", "$T/Games/Ferry"},
                                std::nullopt,
                                true},
                      // A folder that exists is the user's own choice; INSTALL then holds it to the rule.
                      UmaskCase{"AChosenOneThatTheGroupMayWrite", "$T/Shared", {"$D/Game"}, "775", false}),
    [](const ::testing::TestParamInfo<UmaskCase>& info) { return std::string(info.param.name); });

} // namespace
