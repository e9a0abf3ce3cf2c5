/*
 * Checks how a release manifest is read. parseManifest turns JSON text into a Poco dynamic struct,
 * and GameInfo::parse reads the game name, installer, version and file list from it, throwing a
 * Poco::Exception on any value it refuses. The tables expect parse to fill fields in the order
 * name, run, version, files, and to keep whatever it read before it threw, so each row also gives
 * the state expected after a failure. Names are held to the pathrules checks, and file entries to
 * rules on duplicates, engine-owned names, sizes and web addresses.
 */
#include "bootstrap.h"
#include "game_info.h"
#include "path_rules.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace {

using Files = std::vector<std::pair<std::string, std::int64_t>>;

// Flattens the parsed files into name and size pairs, so a whole list can be compared with one
// EXPECT_EQ and shown in full when it differs.
Files namesAndSizes(const GameInfo& game) {
    Files files;
    for (const auto& file : game.files)
        files.emplace_back(file->name(), file->size());
    return files;
}

Poco::DynamicStruct manifestFrom(const std::string& json) {
    Poco::JSON::Parser parser;
    // The caller supplies the parser; the returned struct can be edited before GameInfo::parse
    // sees it, as the name tests do.
    return parseManifest(parser, json);
}

// Has no braces, so rows can wrap it with whatever files value they test.
const std::string head = R"("name":"Game","run":"setup.exe","version":3)";
// A valid entry of size 10, placed before a bad one to show that parse keeps the entries it
// accepted before it threw.
const std::string fileA = R"({"url":"http://127.0.0.1/a","name":"a.bin","size":10})";

// The unknown "extra" key and the file's "md5" are ignored: hash stays empty. Nothing is
// downloaded yet, so chunks and downloadedBytes start empty and at zero.
TEST(ManifestParse, ReadsTheReleaseAndItsFilesInOrder) {
    GameInfo game;
    game.parse(manifestFrom(R"({"name":"Game","run":"setup.exe","version":3,"extra":[1],"files":[)" + fileA +
                            R"(,{"url":"https://127.0.0.1/b","name":"b.bin","size":20,"md5":"x"}]})"));
    EXPECT_EQ(game.gameName(), "Game");
    EXPECT_EQ(game.installer(), "setup.exe");
    EXPECT_EQ(game.version(), 3);
    ASSERT_EQ(game.files.size(), 2u);
    EXPECT_EQ(game.files[0]->url(), "http://127.0.0.1/a");
    EXPECT_EQ(game.files[1]->url(), "https://127.0.0.1/b");
    EXPECT_EQ(namesAndSizes(game), (Files{{"a.bin", 10}, {"b.bin", 20}}));
    for (const auto& file : game.files) {
        EXPECT_EQ(file->hash(), "");
        EXPECT_TRUE(file->chunks.empty());
        EXPECT_EQ(file->downloadedBytes, 0);
    }
}

// From the rows, the read order is name, run, version, files. With "name" missing, parse throws
// before it reads "run", so installer stays "" and gameName keeps its "unknown" default. A "size"
// of 12.9 is cut to 12, and "1234" as text becomes 1234, while "12ab" and null throw. A null
// "files" is taken as no files, but a string or an object throws.
TEST(ManifestParse, ConvertsDynamicValuesAndKeepsWhatWasReadBeforeAFailure) {
    const struct {
        const char* what;
        std::string json;
        bool throws;
        std::string gameName;
        std::string installer;
        std::int32_t version;
        Files files;
    } table[] = {
        {"no run", R"({"name":"Game","version":3,"files":[]})", true, "Game", "", 0, {}},
        {"no name", R"({"run":"setup.exe","version":3,"files":[]})", true, "unknown", "", 0, {}},
        {"no version", R"({"name":"Game","run":"setup.exe","files":[]})", true, "Game", "setup.exe", 0, {}},
        {"no files", "{" + head + "}", true, "Game", "setup.exe", 3, {}},
        {"a key in another case",
         R"({"Name":"Game","run":"setup.exe","version":3,"files":[]})",
         true,
         "unknown",
         "",
         0,
         {}},
        {"a file without size after a good one",
         "{" + head + R"(,"files":[)" + fileA + R"(,{"url":"http://127.0.0.1/b","name":"b.bin"}]})",
         true,
         "Game",
         "setup.exe",
         3,
         {{"a.bin", 10}}},
        {"size as decimal text",
         "{" + head + R"(,"files":[{"url":"http://127.0.0.1/u","name":"a.bin","size":"1234"}]})",
         false,
         "Game",
         "setup.exe",
         3,
         {{"a.bin", 1234}}},
        {"size as letters",
         "{" + head + R"(,"files":[)" + fileA +
             R"(,{"url":"http://127.0.0.1/u","name":"b.bin","size":"12ab"}]})",
         true,
         "Game",
         "setup.exe",
         3,
         {{"a.bin", 10}}},
        {"size with a fraction",
         "{" + head + R"(,"files":[{"url":"http://127.0.0.1/u","name":"a.bin","size":12.9}]})",
         false,
         "Game",
         "setup.exe",
         3,
         {{"a.bin", 12}}},
        {"size null",
         "{" + head + R"(,"files":[{"url":"http://127.0.0.1/u","name":"a.bin","size":null}]})",
         true,
         "Game",
         "setup.exe",
         3,
         {}},
        {"version as decimal text",
         R"({"name":"Game","run":"setup.exe","version":"7","files":[]})",
         false,
         "Game",
         "setup.exe",
         7,
         {}},
        {"version beyond 32 bits",
         R"({"name":"Game","run":"setup.exe","version":2147483648,"files":[]})",
         true,
         "Game",
         "setup.exe",
         0,
         {}},
        {"numbers where text is expected",
         R"({"name":42,"run":7,"version":1,"files":[]})",
         false,
         "42",
         "7",
         1,
         {}},
        {"name null",
         R"({"name":null,"run":"setup.exe","version":3,"files":[]})",
         true,
         "unknown",
         "",
         0,
         {}},
        {"files empty", "{" + head + R"(,"files":[]})", false, "Game", "setup.exe", 3, {}},
        {"files null", "{" + head + R"(,"files":null})", false, "Game", "setup.exe", 3, {}},
        {"files a string", "{" + head + R"(,"files":"a.bin"})", true, "Game", "setup.exe", 3, {}},
        {"files an object", "{" + head + R"(,"files":)" + fileA + "}", true, "Game", "setup.exe", 3, {}},
        {"an element that is no object",
         "{" + head + R"(,"files":[)" + fileA + R"(,"b.bin"]})",
         true,
         "Game",
         "setup.exe",
         3,
         {{"a.bin", 10}}},
    };
    // Each row starts from a fresh GameInfo, so state from an earlier row cannot leak into it.
    for (const auto& row : table) {
        GameInfo game;
        if (row.throws) {
            EXPECT_THROW(game.parse(manifestFrom(row.json)), Poco::Exception) << row.what;
        } else {
            EXPECT_NO_THROW(game.parse(manifestFrom(row.json))) << row.what;
            // Version is compared only when parse succeeded. The version of a throwing row, such
            // as 2147483648 (one past the largest int32), is left unchecked.
            EXPECT_EQ(game.version(), row.version) << row.what;
        }
        // Name, installer and files are compared for throwing rows too, which is how the partial
        // state kept before a failure is checked.
        EXPECT_EQ(game.gameName(), row.gameName) << row.what;
        EXPECT_EQ(game.installer(), row.installer) << row.what;
        EXPECT_EQ(namesAndSizes(game), row.files) << row.what;
    }
}

TEST(ManifestParse, RefusesNamesThatAreNotPlainFileNames) {
    // Besides path separators, reserved characters, control characters, dots and trailing spaces,
    // the list refuses device names with any extension ("NUL.tar.gz", "nul .pak"), and some raw
    // byte sequences beyond ASCII. "a\x01" "b" is written as two literals so that the hex escape
    // does not swallow the b.
    const std::vector<std::string> refused = {"",
                                              ".",
                                              "..",
                                              "a/b",
                                              "a\\b",
                                              "c:",
                                              "a*b",
                                              "a?",
                                              "a\"b",
                                              "<a",
                                              "a>",
                                              "a|b",
                                              "a\x01"
                                              "b",
                                              "a\x7f",
                                              "\t",
                                              "../Game",
                                              "CON",
                                              "prn",
                                              "Aux.txt",
                                              "nul.pak",
                                              "NUL.tar.gz",
                                              "nul .pak",
                                              "com1",
                                              "COM9.log",
                                              "lpt1.dat",
                                              "LPT9",
                                              "com\xc2\xb9.bin",
                                              "data.pak.",
                                              "data.pak ",
                                              "Game ",
                                              "...",
                                              "\xff.pak",
                                              "data\xc3",
                                              "\xc0\xaf.pak",
                                              "\xed\xa0\x80.pak",
                                              "\xf4\x90\x80\x80.pak"};
    for (const std::string& name : refused) {
        EXPECT_FALSE(pathrules::isPlainFileName(name)) << name;

        // Each refused name is tried in three places: the game name, the installer and a file
        // name. The check must hold wherever a name ends up on disk.
        GameInfo badName;
        Poco::DynamicStruct manifest = manifestFrom("{" + head + R"(,"files":[]})");
        manifest["name"] = name;
        EXPECT_THROW(badName.parse(manifest), Poco::Exception) << name;
        EXPECT_EQ(badName.gameName(), "unknown") << name;

        GameInfo badRun;
        // The manifest is parsed afresh so that only one field is bad at a time.
        manifest = manifestFrom("{" + head + R"(,"files":[]})");
        manifest["run"] = name;
        EXPECT_THROW(badRun.parse(manifest), Poco::Exception) << name;
        EXPECT_EQ(badRun.installer(), "") << name;

        GameInfo badFile;
        manifest =
            manifestFrom("{" + head + R"(,"files":[{"url":"http://127.0.0.1/u","name":"x","size":1}]})");
        // The array and its element are extracted as copies, so the edited element is stored back
        // into the array and the array back into the manifest.
        Poco::Dynamic::Array files = manifest["files"].extract<Poco::Dynamic::Array>();
        Poco::DynamicStruct file = files[0].extract<Poco::DynamicStruct>();
        file["name"] = name;
        files[0] = file;
        manifest["files"] = files;
        EXPECT_THROW(badFile.parse(manifest), Poco::Exception) << name;
        EXPECT_TRUE(badFile.files.empty()) << name;
    }
    // Only whole device names up to the first dot are refused. "com10", "COMA", "data.nul" and "my
    // con.pak" pass, as do a leading space or dot and non-ASCII letters.
    for (const char* name :
         {"setup.exe", "Game 2", "Spiel \xc3\x9c.bin", "null.pak", "console.exe", "com10.bin", "lpt.txt",
          "COMA", "data.nul", "my con.pak", ".pak", " data.pak", "a.b.c", "🎮.pak"})
        EXPECT_TRUE(pathrules::isPlainFileName(name)) << name;
}

// Two entries for one target file, or a size that no file has, leave no release that the
// transfer could fetch as listed.
TEST(ManifestParse, RefusesAFileListThatContradictsItself) {
    // The url's path repeats the name, and size is pasted raw, so a row can give it as a JSON
    // number or as quoted text.
    const auto entry = [](const std::string& name, const std::string& size) {
        return R"({"url":"http://127.0.0.1/)" + name + R"(","name":")" + name + R"(","size":)" + size + "}";
    };
    // Names clash without regard to case, including Unicode case folding: Ä with ä, Σ with σ or
    // final ς, and ſ with s. An accent still makes names differ, so Äpfel and Apfel both stay. The
    // first entry is kept, and parse throws at the clashing one.
    const struct {
        const char* what;
        std::string files;
        bool throws;
        Files kept;
    } table[] = {
        {"a name twice, with another url and size",
         entry("data00.pak", "10") + R"(,{"url":"http://127.0.0.1/other","name":"data00.pak","size":20})",
         true,
         {{"data00.pak", 10}}},
        {"a name twice in another case",
         entry("Data00.pak", "10") + "," + entry("DATA00.PAK", "10"),
         true,
         {{"Data00.pak", 10}}},
        {"a name again after another",
         entry("a.bin", "1") + "," + entry("b.bin", "2") + "," + entry("A.bin", "3"),
         true,
         {{"a.bin", 1}, {"b.bin", 2}}},
        {"a name twice with a letter beyond ASCII in another case",
         entry("Äpfel.pak", "1") + "," + entry("äpfel.pak", "2"),
         true,
         {{"Äpfel.pak", 1}}},
        {"a Greek name twice in another case",
         entry("ΣΟΦΙΑ.pak", "1") + "," + entry("σοφια.pak", "2"),
         true,
         {{"ΣΟΦΙΑ.pak", 1}}},
        {"a final sigma against a capital one",
         entry("ΟΔΟΣ", "1") + "," + entry("οδος", "2"),
         true,
         {{"ΟΔΟΣ", 1}}},
        {"a long s against an s",
         entry("Song.pak", "1") + "," + entry("ſong.pak", "2"),
         true,
         {{"Song.pak", 1}}},
        {"the resume file's name", entry("download.json", "1"), true, {}},
        {"the resume file's name in another case",
         entry("a.bin", "1") + "," + entry("Download.JSON", "1"),
         true,
         {{"a.bin", 1}}},
        {"the resume file's temporary", entry("download.json.tmp", "1"), true, {}},
        {"the resume file's temporary with a long s", entry("download.jſon.TMP", "1"), true, {}},
        {"names that differ in one letter beyond ASCII, or beside the resume file's",
         entry("Äpfel.pak", "1") + "," + entry("Apfel.pak", "2") + "," + entry("download.json.bak", "3") +
             "," + entry("download.jsn", "4"),
         false,
         {{"Äpfel.pak", 1}, {"Apfel.pak", 2}, {"download.json.bak", 3}, {"download.jsn", 4}}},
        {"size -5", entry("data00.pak", "-5"), true, {}},
        {"size -5 as text", entry("data00.pak", R"("-5")"), true, {}},
        {"the least 64-bit size", entry("data00.pak", "-9223372036854775808"), true, {}},
        {"a negative size after a good file",
         entry("a.bin", "1") + "," + entry("b.bin", "-1"),
         true,
         {{"a.bin", 1}}},
        {"a device name", entry("a.bin", "1") + "," + entry("nul.pak", "1"), true, {{"a.bin", 1}}},
        {"names that differ in one letter, one file empty",
         entry("data00.pak", "10") + "," + entry("data01.pak", "0"),
         false,
         {{"data00.pak", 10}, {"data01.pak", 0}}},
    };
    // kept lists the entries that parse accepted before it threw, or all of them when it
    // succeeded.
    for (const auto& row : table) {
        GameInfo game;
        const Poco::DynamicStruct manifest = manifestFrom("{" + head + R"(,"files":[)" + row.files + "]}");
        if (row.throws)
            EXPECT_THROW(game.parse(manifest), Poco::Exception) << row.what;
        else
            EXPECT_NO_THROW(game.parse(manifest)) << row.what;
        // Checked whether or not parse threw, so a refused entry must never appear among the kept
        // files.
        EXPECT_EQ(namesAndSizes(game), row.kept) << row.what;
    }
}

// The release's files may share their folder with the files that the engine keeps there.
TEST(ManifestParse, RefusesAFileNamedAsOneOfTheEnginesOwn) {
    // An upper-cased copy of the folder mark shows that engine names are matched in any case.
    // toupper gets each char as unsigned char, because a negative char value is undefined for it.
    std::string markInCapitals = pathrules::releaseFolderMark;
    std::transform(markInCapitals.begin(), markInCapitals.end(), markInCapitals.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Every name is checked twice: directly with isEngineFileName, and as a file entry after
    // fileA, which parse must refuse while keeping a.bin.
    for (const std::string& name :
         {std::string(pathrules::releaseFolderMark), markInCapitals, std::string("download.json"),
          std::string("Download.JSON"), std::string("download.json.tmp")}) {
        EXPECT_TRUE(pathrules::isEngineFileName(name)) << name;
        GameInfo game;
        const std::string own = R"({"url":"http://127.0.0.1/own","name":")" + name + R"(","size":0})";
        EXPECT_THROW(game.parse(manifestFrom("{" + head + R"(,"files":[)" + fileA + "," + own + "]}")),
                     Poco::Exception)
            << name;
        EXPECT_EQ(namesAndSizes(game), (Files{{"a.bin", 10}})) << name;
    }
    // Names that only resemble the engine's own are not engine names.
    for (const char* name : {"download.json.bak", "download", "ferrymark", ".ferrymark.bin"})
        EXPECT_FALSE(pathrules::isEngineFileName(name)) << name;
}

// A file's address goes into the request line of each of its chunks.
TEST(ManifestParse, TakesOnlyWebAddressesForFiles) {
    const struct {
        std::string url; // as the JSON text writes it
        bool taken;
    } table[] = {
        {R"("http://127.0.0.1/a")", true},
        {R"("HTTPS://127.0.0.1:8443/b?c=d&e")", true},
        {R"("http://user@127.0.0.1/a")", true},
        {R"("http://127.0.0.1/a%0D%0AX-Injected:%20yes")", true},
        {R"("http://127.0.0.1/Spiel_\u00dc.pak")", true},
        {R"("file:///etc/hostname")", false},
        {R"("ftp://127.0.0.1/a")", false},
        {R"("127.0.0.1/a")", false},
        {R"("//127.0.0.1/a")", false},
        {R"("http:/a")", false},
        {R"("http://")", false},
        {R"("http://:80/a")", false},
        {R"("http://127.0.0.1:99999/a")", false},
        {R"("")", false},
        {"42", false},
        {R"("http://127.0.0.1/a?x HTTP/1.1\r\nX-Injected: yes\r\nX-Pad: ")", false},
        {R"("http://127.0.0.1/a?x\nX-Injected: yes")", false},
        {R"("http://127.0.0.1/a b")", false},
        {R"("http://127.0.0.1/a\t")", false},
        {R"("http://127.0.0.1/a\u007f")", false},
        {R"("http://127.0.0.1/a\u0000b")", false},
        {R"(" http://127.0.0.1/a")", false},
    };
    // b.bin comes after the valid fileA, so a refused address leaves only a.bin in the list.
    for (const auto& row : table) {
        GameInfo game;
        const Poco::DynamicStruct manifest =
            manifestFrom("{" + head + R"(,"files":[)" + fileA + R"(,{"url":)" + row.url +
                         R"(,"name":"b.bin","size":2}]})");
        if (row.taken) {
            EXPECT_NO_THROW(game.parse(manifest)) << row.url;
            EXPECT_EQ(namesAndSizes(game), (Files{{"a.bin", 10}, {"b.bin", 2}})) << row.url;
        } else {
            EXPECT_THROW(game.parse(manifest), Poco::Exception) << row.url;
            EXPECT_EQ(namesAndSizes(game), (Files{{"a.bin", 10}})) << row.url;
        }
    }
}

TEST(ManifestParse, RefusesATextThatIsNoObject) {
    // Empty text, an array, an object followed by extra text, and an object left open all throw
    // inside parseManifest, before GameInfo::parse is reached.
    for (const std::string text : {"", "[]", R"({"name":"Game"} x)", "{"}) {
        Poco::JSON::Parser parser;
        EXPECT_THROW(parseManifest(parser, text), Poco::Exception) << text;
    }
}

} // namespace
