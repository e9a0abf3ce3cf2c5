/*
 * Tests the resume file that DownloadInfo saves and loads: a round trip of every field, the exact
 * text the writer produces, the documents the reader refuses or accepts, and how saves behave
 * under concurrent counting, a killed process, a failing write and a missing folder. Small helpers
 * build releases file by file, count bytes into a file and one chunk together, and rewrite saved
 * JSON through an order-keeping parser so one member can be changed. Throughout, the chunks'
 * counts decide what a file has downloaded: the writer stores their sum for each file and the
 * reader derives file and release counts from them. The last test checks where Ferrymark places
 * its default data folder as XDG_DATA_HOME and HOME vary.
 */
#include "download_info.h"
#include "ferrymark.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Plans the chunks from the size at once; the file has no path until place or setTempFile gives it
// one.
FileInfo& addFile(DownloadInfo& release, const std::string& name, std::int64_t size) {
    release.files.push_back(std::make_unique<FileInfo>(name, "http://127.0.0.1/" + name, size, ""));
    FileInfo& file = *release.files.back();
    file.createChunks();
    return file;
}

// Counts into the file and into one chunk together, as a finished block leaves both, so the file
// count stays equal to its chunk sum.
void receive(FileInfo& file, std::size_t chunkIndex, std::int64_t n) {
    file.addDownloadedBytes(n);
    file.chunks[chunkIndex]->downloaded += n;
}

// Gives the release an installer, every file its path in the folder and the release its total,
// as the preparation and the allocation do before the first save.
void place(DownloadInfo& release, const std::string& folder) {
    // A release that already named its installer keeps it.
    if (release.installer().empty())
        release.setInstaller("setup.exe");
    release.setTempFolder(folder);
    for (const auto& file : release.files)
        file->setTempFile(release.targetFilePath(file->name()));
    release.updateTotals();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, and a pattern not found is reported as a failure
    // naming it; in validText the release members come first, so "downloadedBytes":3 edits the
    // release count, not the file's.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ResumeFile, ALoadGivesBackEveryFieldOfTheSave) {
    TempDir dir;
    DownloadInfo saved;
    // A name beyond ASCII, the smallest 32-bit version and sizes above 32 bits check that nothing
    // is narrowed or mangled on its way through the text.
    saved.setGameName("Süd Ferry");
    saved.setInstaller("setup.exe");
    saved.setVersion(-2147483647 - 1);
    saved.setTempFolder("C:\\Games\\");
    saved.totalDownloadSize = 6000000000;
    // 1500000001 + 1000000000, the bytes counted into chunks 0 and 3 below, so the release total
    // matches its chunks.
    saved.downloadedBytes = 2500000001;
    FileInfo& big = addFile(saved, "data.bin", 6000000000);
    big.setTempFile(saved.targetFilePath("data.bin"));
    receive(big, 0, 1500000001);
    receive(big, 3, 1000000000);
    FileInfo& empty = addFile(saved, "empty.txt", 0);
    empty.setTempFile(saved.targetFilePath("empty.txt"));
    // A hash that is not empty shows the field is stored and read back rather than left at its
    // default.
    empty.setHash("kept");
    saved.save(dir.file("download.json"));

    // In the JSON text each backslash of the folder is escaped, so the raw file holds two for each
    // one.
    EXPECT_NE(TempDir::readFile(dir.file("download.json")).find(R"("tempFolder": "C:\\Games\\")"),
              std::string::npos);

    DownloadInfo loaded;
    loaded.load(dir.file("download.json"));
    EXPECT_EQ(loaded.gameName(), "Süd Ferry");
    EXPECT_EQ(loaded.installer(), "setup.exe");
    EXPECT_EQ(loaded.version(), -2147483647 - 1);
    EXPECT_EQ(loaded.tempFolder(), "C:\\Games\\");
    EXPECT_EQ(loaded.totalDownloadSize, 6000000000u);
    EXPECT_EQ(loaded.downloadedBytes, 2500000001u);
    ASSERT_EQ(loaded.files.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const FileInfo& expected = *saved.files[i];
        const FileInfo& actual = *loaded.files[i];
        EXPECT_EQ(actual.name(), expected.name());
        EXPECT_EQ(actual.url(), expected.url());
        EXPECT_EQ(actual.size(), expected.size());
        EXPECT_EQ(actual.hash(), expected.hash());
        EXPECT_EQ(actual.tempFile(), expected.tempFile());
        EXPECT_EQ(actual.downloadedBytes, expected.downloadedBytes);
        ASSERT_EQ(actual.chunks.size(), expected.chunks.size());
        for (std::size_t c = 0; c < actual.chunks.size(); ++c) {
            EXPECT_EQ(actual.chunks[c]->start, expected.chunks[c]->start);
            EXPECT_EQ(actual.chunks[c]->end, expected.chunks[c]->end);
            EXPECT_EQ(actual.chunks[c]->downloaded, expected.chunks[c]->downloaded);
        }
    }
    // Even a file of 6000000000 bytes is planned as four chunks.
    EXPECT_EQ(loaded.files[0]->chunks.size(), 4u);
}

TEST(ResumeFile, IsWrittenInTableOrderWithOneSpaceIndentation) {
    TempDir dir;
    DownloadInfo release;
    release.setGameName("g");
    release.setInstaller("run.exe");
    release.setVersion(3);
    release.setTempFolder("C:\\G\\");
    release.totalDownloadSize = 2;
    release.downloadedBytes = 1;
    // A 2-byte file is planned as two one-byte chunks, {0,0} and {1,1}; the byte counted into the
    // second appears there and in the file's count.
    FileInfo& file = addFile(release, "a", 2);
    file.setTempFile("C:\\G\\\\a");
    receive(file, 1, 1);
    // A file of 0 bytes gets no chunks and, with no path set, stores "tempFile" as an empty
    // string; its empty array is written with a blank line inside.
    addFile(release, "z", 0);
    release.save(dir.file("download.json"));

    // The expected text fixes member order and one space of indentation per level; any change to
    // the writer's layout fails this comparison.
    const std::string expected = R"({
 "files": [
  {
   "name": "a",
   "downloadedBytes": 1,
   "size": 2,
   "hash": "",
   "url": "http://127.0.0.1/a",
   "chunks": [
    {
     "start": 0,
     "end": 0,
     "downloaded": 0
    },
    {
     "start": 1,
     "end": 1,
     "downloaded": 1
    }
   ],
   "tempFile": "C:\\G\\\\a"
  },
  {
   "name": "z",
   "downloadedBytes": 0,
   "size": 0,
   "hash": "",
   "url": "http://127.0.0.1/z",
   "chunks": [

   ],
   "tempFile": ""
  }
 ],
 "downloadedBytes": 1,
 "totalDownloadSize": 2,
 "tempFolder": "C:\\G\\",
 "gameName": "g",
 "installer": "run.exe",
 "version": 3
})";
    EXPECT_EQ(TempDir::readFile(dir.file("download.json")), expected);
}

TEST(ResumeFile, StoresAFileCountThatItsChunksHold) {
    TempDir dir;
    DownloadInfo release;
    FileInfo& planned = addFile(release, "planned", 4096);
    // The transfer has counted a block for the file but not yet for its chunk.
    receive(planned, 0, 1024);
    // 512 more bytes are counted for the file alone, so it holds 1536 while its chunks hold 1024;
    // the save writes 1024.
    planned.addDownloadedBytes(512);
    // With its chunks cleared this file has nothing to sum, and its count of 7 is written as it
    // stands.
    FileInfo& unplanned = addFile(release, "unplanned", 10);
    unplanned.chunks.clear();
    unplanned.addDownloadedBytes(7);
    // 1024 + 512 + 7: the release total is written as set, even though its files store only 1024 +
    // 7 = 1031.
    release.downloadedBytes = 1543;
    release.save(dir.file("download.json"));

    // Read as plain JSON: the reader refuses a file of 10 bytes without its chunks.
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr stored =
        parser.parse(TempDir::readFile(dir.file("download.json"))).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Array::Ptr files = stored->getArray("files");
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ(files->getObject(0)->getValue<std::int64_t>("downloadedBytes"), 1024);
    EXPECT_EQ(files->getObject(1)->getValue<std::int64_t>("downloadedBytes"), 7);
    EXPECT_EQ(stored->getValue<std::uint64_t>("downloadedBytes"), 1543u);
}

// A file of 4 bytes in the folder "f" with 2 bytes in its second chunk, in a release that
// counted 3 bytes while the file said 3: the chunks decide, so both counts load as 2.
const std::string targetText = [] {
    // Built through targetFilePath so that tempFile lies in the folder "f", as the reader requires
    // of a file with counted bytes.
    DownloadInfo release;
    release.setTempFolder("f");
    return release.targetFilePath("a");
}();
// Two chunks of 2 bytes, {0,1} and {2,3}, holding 0 and 2.
const std::string chunkText = R"({"start":0,"end":1,"downloaded":0},{"start":2,"end":3,"downloaded":2})";
const std::string fileText = R"({"name":"a","size":4,"hash":"","url":"u","downloadedBytes":3,"tempFile":")" +
                             targetText + R"(","chunks":[)" + chunkText + "]}";
const std::string topText =
    R"("downloadedBytes":3,"totalDownloadSize":4,"tempFolder":"f","gameName":"g","installer":"i","version":1)";
// The release members come first, then the one file.
const std::string validText = "{" + topText + R"(,"files":[)" + fileText + "]}";

TEST(ResumeFile, RefusesDocumentsThatDoNotHoldAResumeState) {
    // Each row breaks one rule of validText: a required member missing or null, a negative count,
    // a number out of range or of the wrong type, a list element that is not an object, or text
    // that is not a JSON object.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"missing hash", replaced(validText, R"("hash":"",)", "")},
        {"null url", replaced(validText, R"("url":"u")", R"("url":null)")},
        {"missing chunk start", replaced(validText, R"("start":0,)", "")},
        {"missing version", replaced(validText, R"(,"version":1)", "")},
        {"negative size", replaced(validText, R"("size":4)", R"("size":-4)")},
        {"negative downloaded", replaced(validText, R"("downloaded":0)", R"("downloaded":-1)")},
        {"negative release count", replaced(validText, R"("downloadedBytes":3)", R"("downloadedBytes":-3)")},
        {"version above 32 bits", replaced(validText, R"("version":1)", R"("version":2147483648)")},
        {"version below 32 bits", replaced(validText, R"("version":1)", R"("version":-2147483649)")},
        {"count beyond 64 bits", replaced(validText, R"("size":4)", R"("size":99999999999999999999)")},
        {"text for a number",
         replaced(validText, R"("totalDownloadSize":4)", R"("totalDownloadSize":"many")")},
        {"file element not an object", replaced(validText, R"("files":[)", R"("files":[1,)")},
        {"chunk element not an object", replaced(validText, R"("chunks":[)", R"("chunks":["x",)")},
        {"not JSON", validText.substr(0, validText.size() - 3)},
        {"empty", ""},
        {"array at the top", "[" + validText + "]"},
    };
    TempDir dir;
    for (const auto& [label, text] : table) {
        TempDir::writeFile(dir.file("download.json"), text);
        DownloadInfo release;
        EXPECT_THROW(release.load(dir.file("download.json")), Poco::Exception) << label;
    }

    // The document without "hash" is loaded once more to check that the exception's text names the
    // conversion of an empty value.
    TempDir::writeFile(dir.file("download.json"), table[0].second);
    DownloadInfo release;
    try {
        release.load(dir.file("download.json"));
        ADD_FAILURE() << "a file without \"hash\" loaded";
    } catch (const Poco::Exception& e) {
        EXPECT_NE(e.displayText().find("Can not convert empty value."), std::string::npos);
    }
    // A path that does not exist throws the narrower FileNotFoundException.
    EXPECT_THROW(release.load(dir.file("absent.json")), Poco::FileNotFoundException);
}

TEST(ResumeFile, LoadsDocumentsWithoutListsOrWithUnknownMembers) {
    struct Case {
        std::string label;
        std::string text;
        std::size_t files;
        std::size_t chunksOfFirst;
    };
    // Without files the release has nothing to count; a file of 0 bytes has no chunks.
    const std::string emptyTop =
        replaced(replaced(topText, R"("downloadedBytes":3)", R"("downloadedBytes":0)"),
                 R"("totalDownloadSize":4)", R"("totalDownloadSize":0)");
    // The same file with size 0 and count 0; the rows below remove, null or empty its chunks,
    // which a file with bytes would not survive.
    const std::string emptyFile = replaced(replaced(fileText, R"("size":4)", R"("size":0)"),
                                           R"("downloadedBytes":3)", R"("downloadedBytes":0)");
    const std::string withEmptyFile = "{" + emptyTop + R"(,"files":[)" + emptyFile + "]}";
    const std::vector<Case> table = {
        {"as written", validText, 1, 2},
        {"no files", "{" + emptyTop + "}", 0, 0},
        {"null files", "{" + emptyTop + R"(,"files":null})", 0, 0},
        {"empty files", "{" + emptyTop + R"(,"files":[]})", 0, 0},
        {"no chunks", replaced(withEmptyFile, R"(,"chunks":[)" + chunkText + "]", ""), 1, 0},
        {"null chunks", replaced(withEmptyFile, "[" + chunkText + "]", "null"), 1, 0},
        {"empty chunks", replaced(withEmptyFile, chunkText, ""), 1, 0},
        {"unknown members",
         replaced(replaced(replaced(validText, R"("start":0)", R"("start":0,"crc":"x")"), R"("size":4)",
                           R"("size":4,"extra":[1,{}])"),
                  R"("version":1)", R"("version":1,"comment":{"a":null})"),
         1, 2},
    };
    TempDir dir;
    for (const Case& c : table) {
        TempDir::writeFile(dir.file("download.json"), c.text);
        DownloadInfo release;
        ASSERT_NO_THROW(release.load(dir.file("download.json"))) << c.label;
        // While the first file keeps its two chunks its counts come from them: 2 bytes for the
        // file and the release, though the text says 3, with the total 4; without them every count
        // is 0.
        const bool counting = c.chunksOfFirst > 0;
        EXPECT_EQ(release.downloadedBytes, counting ? 2u : 0u) << c.label;
        EXPECT_EQ(release.totalDownloadSize, counting ? 4u : 0u) << c.label;
        EXPECT_EQ(release.tempFolder(), "f") << c.label;
        EXPECT_EQ(release.gameName(), "g") << c.label;
        EXPECT_EQ(release.installer(), "i") << c.label;
        EXPECT_EQ(release.version(), 1) << c.label;
        ASSERT_EQ(release.files.size(), c.files) << c.label;
        if (c.files > 0) {
            const FileInfo& file = *release.files[0];
            EXPECT_EQ(file.name(), "a");
            EXPECT_EQ(file.size(), counting ? 4 : 0);
            EXPECT_EQ(file.url(), "u");
            EXPECT_EQ(file.tempFile(), targetText);
            EXPECT_EQ(file.downloadedBytes, counting ? 2 : 0);
            EXPECT_EQ(file.chunks.size(), c.chunksOfFirst) << c.label;
        }
    }
}

TEST(ResumeFile, AFailedLoadKeepsWhatWasReadBeforeTheFailingFile) {
    TempDir dir;
    // The second file, renamed "b", lacks "url", so the load fails on it after "a" has been read.
    const std::string second =
        replaced(replaced(fileText, R"("url":"u",)", ""), R"("name":"a")", R"("name":"b")");
    TempDir::writeFile(dir.file("download.json"),
                       "{" + topText + R"(,"files":[)" + fileText + "," + second + "]}");
    DownloadInfo release;
    // A file already listed shows that the load appends to the list and does not clear it first.
    release.files.push_back(std::make_unique<FileInfo>("before", "u", 1, ""));
    EXPECT_THROW(release.load(dir.file("download.json")), Poco::Exception);
    EXPECT_EQ(release.gameName(), "g");
    EXPECT_EQ(release.version(), 1);
    // 3 as written, not the chunk sum 2 that a complete load gives.
    EXPECT_EQ(release.downloadedBytes, 3u);
    ASSERT_EQ(release.files.size(), 2u);
    EXPECT_EQ(release.files[0]->name(), "before");
    EXPECT_EQ(release.files[1]->name(), "a");
    EXPECT_EQ(release.files[1]->chunks.size(), 2u);
}

// A release part of the way through its transfer, in a folder chosen in the window (so its
// paths hold two separators in a row): data.bin of 100 bytes, chunks {0,25} {26,51} {52,77}
// {78,100} holding 26, 10, 0 and 5 bytes, and an empty file. The file and the release have each
// counted one block more than the chunks, as while a chunk task runs.
DownloadInfo& releaseInTransfer(DownloadInfo& release, const std::string& folder) {
    release.setGameName("Ferry");
    release.setInstaller("setup.exe");
    release.setVersion(3);
    FileInfo& data = addFile(release, "data.bin", 100);
    addFile(release, "empty.txt", 0);
    place(release, folder + "/");
    receive(data, 0, 26);
    receive(data, 1, 10);
    receive(data, 3, 5);
    // One byte is counted for the file alone, so data.bin says 42 while its chunks hold 26 + 10 +
    // 5 = 41; the release total is set to 42 with it.
    data.addDownloadedBytes(1);
    release.downloadedBytes = 42;
    return release;
}

using Edit = std::function<void(Poco::JSON::Object& top)>;

std::string edited(const std::string& text, const Edit& edit) {
    // ParseHandler(true) keeps members in document order, and stringify with indent 1 writes one
    // space per level as the writer does.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    Poco::JSON::Object::Ptr top = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    edit(*top);
    std::ostringstream out;
    top->stringify(out, 1);
    return out.str();
}

Poco::JSON::Object& fileAt(Poco::JSON::Object& top, unsigned index) {
    return *top.getArray("files")->getObject(index);
}

// Chunks are always taken from the first file, data.bin.
Poco::JSON::Object& chunkAt(Poco::JSON::Object& top, unsigned index) {
    return *fileAt(top, 0).getArray("chunks")->getObject(index);
}

TEST(ResumeFile, RefusesDocumentsThatNoDownloadCanLeave) {
    TempDir dir;
    DownloadInfo release;
    releaseInTransfer(release, dir.file("Games"));
    release.save(dir.file("download.json"));
    // This accepted document is the baseline every row below edits.
    const std::string written = TempDir::readFile(dir.file("download.json"));
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // The empty file under another name, its path in the folder to match.
    const auto renamed = [&release](const std::string& name) -> Edit {
        return [name, path = release.targetFilePath(name)](auto& top) {
            fileAt(top, 1).set("name", name);
            fileAt(top, 1).set("tempFile", path);
        };
    };

    // data.bin's chunks {0,25}, {26,51}, {52,77} and {78,100} hold 26, 10, 0 and 5; each row
    // breaks one rule of that state. Chunk 3 spans 23 offsets, but offset 100 lies past the
    // 100-byte file, so 23 bytes there is one too many; 99 is one short of the 100-byte total.
    const std::vector<std::pair<std::string, Edit>> table = {
        {"chunk start after its end", [](auto& top) { chunkAt(top, 1).set("start", 60); }},
        {"chunk end beyond the plan", [](auto& top) { chunkAt(top, 3).set("end", 101); }},
        {"chunk left out", [](auto& top) { fileAt(top, 0).getArray("chunks")->remove(2); }},
        {"chunks of a file with bytes removed", [](auto& top) { fileAt(top, 0).remove("chunks"); }},
        {"chunk holding more than its range", [](auto& top) { chunkAt(top, 1).set("downloaded", 27); }},
        {"last chunk holding the offset past the file",
         [](auto& top) { chunkAt(top, 3).set("downloaded", 23); }},
        {"chunk holding 2^62 bytes",
         [](auto& top) { chunkAt(top, 0).set("downloaded", std::int64_t(1) << 62); }},
        {"file list repeated 50 times",
         [](auto& top) {
             // The 50 copies give 100 file entries whose sizes add to 50 × 100 = 5000, the total
             // set below, so the total agrees and the repeated names are what must be refused.
             Poco::JSON::Array::Ptr files = top.getArray("files");
             Poco::JSON::Array::Ptr repeated = new Poco::JSON::Array;
             for (int i = 0; i < 50; ++i)
                 for (std::size_t f = 0; f < files->size(); ++f)
                     repeated->add(files->get(static_cast<unsigned>(f)));
             top.set("files", repeated);
             top.set("totalDownloadSize", 5000);
         }},
        {"file counting more than its size", [](auto& top) { fileAt(top, 0).set("downloadedBytes", 101); }},
        {"file counting 2^63-1 bytes", [=](auto& top) { fileAt(top, 0).set("downloadedBytes", largest); }},
        {"files removed", [](auto& top) { top.remove("files"); }},
        {"tempFile true", [](auto& top) { fileAt(top, 0).set("tempFile", true); }},
        {"tempFile []",
         [](auto& top) { fileAt(top, 0).set("tempFile", Poco::JSON::Array::Ptr(new Poco::JSON::Array)); }},
        {"tempFile a number", [](auto& top) { fileAt(top, 0).set("tempFile", 7); }},
        {"tempFile outside the folder", [](auto& top) { fileAt(top, 0).set("tempFile", "/tmp/data.bin"); }},
        {"no tempFile for counted bytes", [](auto& top) { fileAt(top, 0).set("tempFile", ""); }},
        {"name a path", [](auto& top) { fileAt(top, 1).set("name", "../empty.txt"); }},
        {"name of the other file in another case", renamed("DATA.BIN")},
        {"name of the other file with a letter beyond ASCII", renamed("data.bın")},
        {"name a device", renamed("nul.txt")},
        {"name of the resume file", renamed("Download.json")},
        {"name of the folder's mark", renamed(".ferrymark")},
        {"name ending in a dot", renamed("empty.txt.")},
        {"name ending in a space", renamed("empty.txt ")},
        {"name empty", [](auto& top) { fileAt(top, 1).set("name", ""); }},
        {"name a number", [](auto& top) { fileAt(top, 1).set("name", 5); }},
        {"size as text", [](auto& top) { fileAt(top, 1).set("size", "0"); }},
        {"url true", [](auto& top) { fileAt(top, 1).set("url", true); }},
        {"installer a path", [](auto& top) { top.set("installer", "..\\setup.exe"); }},
        {"gameName a path", [](auto& top) { top.set("gameName", "../Ferry"); }},
        {"tempFolder empty", [](auto& top) { top.set("tempFolder", ""); }},
        {"version true", [](auto& top) { top.set("version", true); }},
        {"totalDownloadSize 2^63-1", [=](auto& top) { top.set("totalDownloadSize", largest); }},
        {"totalDownloadSize one short", [](auto& top) { top.set("totalDownloadSize", 99); }},
        {"totalDownloadSize 2^64-1",
         [](auto& top) { top.set("totalDownloadSize", std::numeric_limits<Poco::UInt64>::max()); }},
        {"release counting more than its total", [](auto& top) { top.set("downloadedBytes", 101); }},
    };
    // Each edit is applied to the same saved text, so rows never add up.
    for (const auto& [label, edit] : table) {
        TempDir::writeFile(dir.file("download.json"), edited(written, edit));
        DownloadInfo loaded;
        EXPECT_THROW(loaded.load(dir.file("download.json")), Poco::Exception) << label;
    }
}

TEST(ResumeFile, LoadsWhatTheWriterLeavesAtEveryMomentWithTheChunksCounting) {
    struct Moment {
        std::string label;
        std::function<void(DownloadInfo& release)> reach;
        Edit older; // how an earlier build stored the same state
        std::int64_t dataCount;
    };
    // Replans every file, which zeroes the chunk counts, and recounts the release from them: the
    // state right after the allocation.
    const auto fresh = [](DownloadInfo& release) {
        for (const auto& file : release.files)
            file->createChunks();
        release.updateDownloadedBytes();
    };
    // dataCount is what data.bin and the release must load with: 41 in transfer, the chunks' 26 +
    // 10 + 5, though the file and release said 42.
    const std::vector<Moment> table = {
        {"in transfer", [](DownloadInfo&) {}, nullptr, 41},
        {"allocated, nothing counted", fresh, nullptr, 0},
        {"fresh, before the allocation named the files",
         [&](DownloadInfo& release) {
             fresh(release);
             for (const auto& file : release.files)
                 file->setTempFile("");
         },
         nullptr, 0},
        {"complete",
         [](DownloadInfo& release) {
             // Fills each chunk to its byte count, so all 100 bytes are counted.
             FileInfo& data = *release.files[0];
             for (const auto& chunk : data.chunks)
                 chunk->downloaded = data.chunkByteCount(*chunk);
             data.downloadedBytes = 100;
             release.downloadedBytes = 100;
         },
         nullptr, 100},
        {"file count ahead of its chunks", [](DownloadInfo&) {},
         [](auto& top) { fileAt(top, 0).set("downloadedBytes", 42); }, 41},
        {"file count behind its chunks", [](DownloadInfo&) {},
         [](auto& top) { fileAt(top, 0).set("downloadedBytes", 0); }, 41},
        {"empty file without chunks", [](DownloadInfo&) {},
         [](auto& top) { fileAt(top, 1).remove("chunks"); }, 41},
    };
    for (const Moment& moment : table) {
        TempDir dir;
        DownloadInfo release;
        releaseInTransfer(release, dir.file("Games"));
        moment.reach(release);
        release.save(dir.file("download.json"));
        // The older variant is written over the saved text; whether the file count reads 42 or 0,
        // or the empty file has no chunks, the load still yields 41 from the chunks.
        if (moment.older)
            TempDir::writeFile(dir.file("download.json"),
                               edited(TempDir::readFile(dir.file("download.json")), moment.older));

        DownloadInfo loaded;
        ASSERT_NO_THROW(loaded.load(dir.file("download.json"))) << moment.label;
        ASSERT_EQ(loaded.files.size(), 2u) << moment.label;
        EXPECT_EQ(loaded.files[0]->downloadedBytes, moment.dataCount) << moment.label;
        EXPECT_EQ(loaded.files[1]->downloadedBytes, 0) << moment.label;
        EXPECT_EQ(loaded.downloadedBytes, static_cast<std::uint64_t>(moment.dataCount)) << moment.label;
        EXPECT_EQ(loaded.totalDownloadSize, 100u) << moment.label;
        // The path comes back as saved, two separators in a row included.
        EXPECT_EQ(loaded.files[0]->tempFile(), release.files[0]->tempFile()) << moment.label;
    }
}

TEST(ResumeFile, SavesFromSeveralThreadsLeaveCompleteSelfConsistentDocuments) {
    TempDir dir;
    const std::string path = dir.file("download.json");
    DownloadInfo release;
    release.setGameName("g");
    for (const char* name : {"a", "b", "c"})
        addFile(release, name, 400000);
    // place gives each file a path in the folder, which a file with counted bytes needs for the
    // load to accept it.
    place(release, dir.path());
    release.save(path);

    std::atomic<bool> saving{true};
    std::thread transfer([&] {
        // Counts like the transfer: the file, then the release, then the chunk.
        for (std::int64_t block = 0; saving && block < 100000; ++block) {
            for (const auto& file : release.files) {
                // block % 4 rotates over the four chunks; 100000 blocks give each chunk at most
                // 25000 bytes, well within its roughly 100000.
                ChunkInfo& chunk = *file->chunks[static_cast<std::size_t>(block % 4)];
                file->addDownloadedBytes(1);
                release.addDownloadedBytes(1);
                chunk.downloaded += 1;
            }
        }
    });
    // Each saver saves and reads back while the counts move; the file count is one block ahead of
    // its chunk between the two steps, yet a loaded file must hold exactly its chunk sum, since
    // the writer stores that sum.
    auto saver = [&] {
        for (int i = 0; i < 60; ++i) {
            ASSERT_NO_THROW(release.save(path));
            DownloadInfo loaded;
            ASSERT_NO_THROW(loaded.load(path));
            ASSERT_EQ(loaded.files.size(), 3u);
            for (const auto& file : loaded.files) {
                std::int64_t sum = 0;
                for (const auto& chunk : file->chunks)
                    sum += chunk->downloaded;
                EXPECT_EQ(file->downloadedBytes, sum);
            }
        }
    };
    std::thread first(saver);
    std::thread second(saver);
    first.join();
    second.join();
    // The counting thread stops only after both savers finish, so the saves run against moving
    // counts unless its 100000 blocks run out first.
    saving = false;
    transfer.join();

    DownloadInfo loaded;
    EXPECT_NO_THROW(loaded.load(path));
    // Neither saving thread leaves "download.json.tmp" behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(ResumeFile, AProcessKilledDuringASaveLeavesADocumentThatLoads) {
    TempDir dir;
    const std::string path = dir.file("download.json");
    DownloadInfo release;
    // 100 files of 1000000 bytes make one save long enough to be interrupted.
    for (int i = 0; i < 100; ++i)
        addFile(release, "part" + std::to_string(i) + ".bin", 1000000);
    place(release, dir.path());
    // One save is timed so the kill delays below scale with it.
    const auto before = std::chrono::steady_clock::now();
    release.save(path);
    const auto saveTime =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);

    // Kills spread over the first few saves of each child, so that many land mid-write.
    std::mt19937 random(20240601);
    // The fixed seed gives the same delays on every run, each between 0 and three timed saves.
    std::uniform_int_distribution<std::int64_t> delay(0, 3 * saveTime.count());
    for (int round = 0; round < 16; ++round) {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        // The child counts and saves without end; an exception leaves through _exit, never
        // returning into the test's code, and then shows up in the status check below.
        if (child == 0) {
            try {
                for (;;) {
                    release.addDownloadedBytes(1);
                    release.save(path);
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that stopped by itself would not be signalled, meaning a save threw and no write
        // was interrupted.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself";

        DownloadInfo loaded;
        // Wherever the kill lands, download.json must be a whole document of all 100 files; the
        // save before the first fork makes sure it exists.
        ASSERT_NO_THROW(loaded.load(path)) << "round " << round;
        EXPECT_EQ(loaded.files.size(), 100u);
    }
}

TEST(ResumeFile, AWriteErrorThrowsAndLeavesTheOldDocument) {
    TempDir dir;
    const std::string path = dir.file("download.json");
    TempDir::writeFile(path, "old");
    // Writes to /dev/full fail with no space left, so the save through "download.json.tmp" fails
    // while download.json keeps "old".
    std::filesystem::create_symlink("/dev/full", path + ".tmp");
    DownloadInfo release;
    addFile(release, "a", 100);

    EXPECT_THROW(release.save(path), Poco::WriteFileException);
    EXPECT_EQ(TempDir::readFile(path), "old");
    // The failed save also removes the link at the temporary path itself.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
}

TEST(ResumeFile, IsSavedInTheReleaseFolderWhichTheSaveDoesNotCreate) {
    TempDir data;
    // With XDG_DATA_HOME on the temporary folder, the resume file is expected at "Ferry
    // Tale"/download.json there, apart from the Games download folder.
    const ScopedEnv dataHome("XDG_DATA_HOME", data.path());
    Ferrymark engine;
    engine.downloadInfo.setGameName("Ferry Tale");
    addFile(engine.downloadInfo, "a", 10);
    place(engine.downloadInfo, data.file("Games"));
    const std::string folder = data.file("Ferry Tale");
    const std::string path = folder + "/download.json";

    // The test makes the folder itself, since the save is expected not to.
    std::filesystem::create_directory(folder);
    engine.saveDownloadInfo();
    DownloadInfo loaded;
    loaded.load(path);
    EXPECT_EQ(loaded.files.size(), 1u);

    std::filesystem::remove_all(folder);
    // With the folder gone the save throws a FileException whose text holds the full path, and the
    // folder is not recreated.
    try {
        engine.saveDownloadInfo();
        ADD_FAILURE() << "the save into a missing folder returned";
    } catch (const Poco::FileException& e) {
        EXPECT_NE(e.displayText().find(path), std::string::npos) << e.displayText();
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// "$T" stands for a fresh temporary folder, which holds a plain file "plain"; "no_folder" when
// neither variable names a folder that exists or can be created.
TEST(ResumeFile, TheApplicationDataFolderFallsBackToHomeWhenTheXdgFolderCannotBeMade) {
    // A relative or empty XDG_DATA_HOME is passed over like one that cannot be created, leaving
    // HOME/.local/share; where HOME is also unusable, empty or unset, the expected result is the
    // text no_folder.
    const struct {
        const char* name;
        std::optional<std::string> dataHome;
        std::optional<std::string> home;
        std::string folder;
    } table[] = {
        {"XDG creatable", "$T/xdg/share", "$T/home", "$T/xdg/share"},
        {"XDG under a plain file", "$T/plain/share", "$T/home", "$T/home/.local/share"},
        {"XDG relative", "xdg/share", "$T/home", "$T/home/.local/share"},
        {"XDG empty", "", "$T/home", "$T/home/.local/share"},
        {"XDG unset", std::nullopt, "$T/home", "$T/home/.local/share"},
        {"both under a plain file", "$T/plain/share", "$T/plain", "no_folder"},
        {"XDG under a plain file, HOME unset", "$T/plain/share", std::nullopt, "no_folder"},
        {"XDG unset, HOME empty", std::nullopt, "", "no_folder"},
    };
    // One engine serves every row, so defaultDownloadFolder must read the environment on each
    // call, not at construction.
    const Ferrymark engine;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The plain file "plain" makes any path below it impossible to create.
        TempDir::writeFile(dir.file("plain"), "");
        const auto placed = [&dir](std::optional<std::string> text) {
            // rfind at position 0 tests for a prefix: only a leading "$T" is replaced, so
            // no_folder and the relative and empty values pass unchanged.
            if (text && text->rfind("$T", 0) == 0)
                text->replace(0, 2, dir.path());
            return text;
        };
        // nullopt leaves the variable unset for the row, as the "unset" labels show.
        const ScopedEnv dataHome("XDG_DATA_HOME", placed(row.dataHome));
        const ScopedEnv home("HOME", placed(row.home));
        const std::string expected = *placed(row.folder);

        EXPECT_EQ(engine.defaultDownloadFolder(), expected);
        if (expected != "no_folder") {
            // A returned folder must exist afterwards, created by the call where needed, as in the
            // "XDG creatable" row.
            EXPECT_TRUE(std::filesystem::is_directory(expected));
        }
    }
}

} // namespace
