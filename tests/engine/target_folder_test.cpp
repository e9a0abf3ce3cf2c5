#include "ferrymark.h"
#include "path_rules.h"
#include "window_stand_in.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <optional>
#include <string>

namespace {

// One table row: the string as selected, and the folder it should become, nullopt when it is
// refused.
struct FolderCase {
    std::string selected;
    std::optional<std::string> folder;
};

// Streams the selected string into each failure message, so a failing row names itself.
void expectFolders(platform::PathStyle style, const std::vector<FolderCase>& cases) {
    for (const FolderCase& c : cases)
        EXPECT_EQ(pathrules::normalizeSelectedFolder(c.selected, style), c.folder) << c.selected;
}

TEST(SelectedFolder, WindowsStyle) {
    expectFolders(platform::PathStyle::Windows,
                  {
                      {"file:///C:/Games", "C:\\Games\\"},
                      {"file:///D:\\Games", "D:\\Games\\"},
                      {"file:///C:\\", "C:\\"},
                      {"file:///z:/a/b/", "z:\\a\\b\\"},
                      {"file:///", std::nullopt},
                      {"file:///Games", std::nullopt},
                      {"file:///C:Games", std::nullopt},
                      {"file:///\\C:\\Games", std::nullopt},
                      {"file:///1:\\Games", std::nullopt},
                      {"file:///\\\\server\\share", std::nullopt},
                      {"file://server/share", std::nullopt},
                      {"file:///C:\\a\\file:///b", "C:\\a\\b\\"},
                      {"FILE:///C:/Games", std::nullopt},
                      {"file:///C:\\a\\..\\b", "C:\\a\\..\\b\\"},
                      {"file:///C:\\a\\\\b", "C:\\a\\\\b\\"},
                      // Decoded dialog folders and typed ones alike: no escape is undone here.
                      {"file:///C:/C# 100% Games?", "C:\\C# 100% Games?\\"},
                      {"file:///C:/Spiele f\xc3\xbcr Ann", "C:\\Spiele f\xc3\xbcr Ann\\"},
                      {"file:///D:\\C%23 100%25 Games", "D:\\C%23 100%25 Games\\"},
                  });
}

TEST(SelectedFolder, PosixStyle) {
    expectFolders(platform::PathStyle::Posix,
                  {
                      {"file:///home/ann/Games", "/home/ann/Games/"},
                      {"file:///home/ann/Games/", "/home/ann/Games/"},
                      {"file:///", "/"},
                      {"file://", std::nullopt},
                      {"file://Games", std::nullopt},
                      {"file://~/Games", std::nullopt},
                      {"file://C:\\Games", std::nullopt},
                      {"file:///home/a\\b", "/home/a\\b/"},
                      {"file:///home/file://ann", "/home/ann/"},
                      {"FILE:///home/ann", std::nullopt},
                      {"file:///home/\xc3\xa5sa/../Spil", "/home/\xc3\xa5sa/../Spil/"},
                      // Decoded dialog folders and typed ones alike: no escape is undone here.
                      {"file:///home/ann/C# 100% Games?", "/home/ann/C# 100% Games?/"},
                      {"file:///home/ann/Spiele f\xc3\xbcr Ann", "/home/ann/Spiele f\xc3\xbcr Ann/"},
                      {"file:///home/ann/C%23 100%25 Games", "/home/ann/C%23 100%25 Games/"},
                  });
}

class TargetFolder : public ::testing::Test {
protected:
    // Every test starts in DownloadReady with a hand-typed window text and a bootstrap temp
    // folder, so any change a test sees comes from the selection.
    void SetUp() override {
        engine.mainWindow = &window;
        engine.setProgressState(StateWord::DownloadReady);
        window.downloadFolder = "typed by hand";
        engine.downloadInfo.setTempFolder("/from/bootstrap/");
    }

    Ferrymark engine;
    WindowStandIn window;
    // Counts progressInfo signals; the accepted and refused cases expect none.
    QSignalSpy reports{&engine, &Ferrymark::progressInfo};
};

// The engine here yields the Posix form, with a trailing slash, for both the target and the
// window.
TEST_F(TargetFolder, AcceptedFolderBecomesTheTargetAndIsShownNormalised) {
    engine.downloadFolderSelected("file:///home/ann/Games");
    EXPECT_EQ(engine.downloadInfo.tempFolder(), "/home/ann/Games/");
    EXPECT_EQ(window.downloadFolder, "/home/ann/Games/");
    EXPECT_EQ(engine.getProgressState(), StateWord::DownloadReady);
    EXPECT_EQ(reports.count(), 0);
}

TEST_F(TargetFolder, NonAsciiFolderKeepsItsCharacters) {
    engine.downloadFolderSelected(QString::fromUtf8("file:///home/\xc3\xa5sa/Spil"));
    EXPECT_EQ(engine.downloadInfo.tempFolder(), "/home/\xc3\xa5sa/Spil/");
    EXPECT_EQ(window.downloadFolder, QString::fromUtf8("/home/\xc3\xa5sa/Spil/"));
}

TEST_F(TargetFolder, RefusedFolderClearsTheTargetAndLeavesTheWindow) {
    for (const char* selected : {"file://Games", "file://"}) {
        // Reset each round, so the empty result shows this refusal clearing the folder, not the
        // previous round's.
        engine.downloadInfo.setTempFolder("/from/bootstrap/");
        engine.downloadFolderSelected(selected);
        EXPECT_EQ(engine.downloadInfo.tempFolder(), "") << selected;
        EXPECT_EQ(window.downloadFolder, "typed by hand") << selected;
    }
    EXPECT_EQ(engine.getProgressState(), StateWord::DownloadReady);
    EXPECT_EQ(reports.count(), 0);
}

TEST_F(TargetFolder, HandOverOutsideDownloadReadyChangesNothing) {
    // The empty word and a lower-case downloadready are not DownloadReady either, so the state
    // word is matched exactly. Both an accepted and a refused selection are ignored in each state.
    for (const char* word : {"", "INITIALIZING", "RESUMEREADY", "INITIALIZINGFILES", "DOWNLOADING",
                             "INSTALLERREADY", "ERROR", "downloadready"}) {
        engine.setProgressState(word);
        engine.downloadFolderSelected("file:///home/ann/Games");
        engine.downloadFolderSelected("file://Games");
        EXPECT_EQ(engine.downloadInfo.tempFolder(), "/from/bootstrap/") << word;
        EXPECT_EQ(window.downloadFolder, "typed by hand") << word;
    }
}

TEST_F(TargetFolder, WorksWithoutAWindow) {
    // With no window the target is still set.
    engine.mainWindow = nullptr;
    engine.downloadFolderSelected("file:///srv/games");
    EXPECT_EQ(engine.downloadInfo.tempFolder(), "/srv/games/");
}

} // namespace
