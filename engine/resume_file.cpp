// download.json: where it lies, its format as the engine writes and reads it, and the engine's
// saves of it.

#include "resume_file.h"

#include "download_info.h"
#include "ferrymark.h"
#include "open_file.h"
#include "path_rules.h"
#include "platform.h"
#include "target_file.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

namespace {

Poco::JSON::Object::Ptr orderedObject() {
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

// Whether the bytes that counts give the file's chunks are still where they were written: its
// target path names the file. The open file is held until the check is done, so that it is
// checked as the file written.
bool countedAtPath(const FileInfo& file, const std::vector<std::int64_t>& counts, platform::Disk& disk,
                   const std::shared_ptr<OpenFile>& open) {
    std::int64_t reach = 0;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] > 0)
            reach = std::max(reach, file.chunks[i]->start + counts[i]);
    return reach == 0 || standsAtPath(disk, file, reach, open.get());
}

// The chunk counts of the file that a document may hold. Each is read before the file is forced,
// so that every byte it counts was written before the force. When the force fails, the bytes
// written since the last force that succeeded may be gone, and the document counts only what
// that force held. Where the counts are held to the target path and that no longer names the
// file, every byte of it is gone with the file, and the document counts none of them now or
// later. The bytes it leaves out are added to lost.
std::vector<std::int64_t> countsOnDisk(FileInfo& file, platform::Disk& disk, CountedWhere where,
                                       std::uint64_t& lost) {
    std::vector<std::int64_t> counts;
    for (const auto& chunk : file.chunks)
        counts.push_back(chunk->downloaded);
    const std::shared_ptr<OpenFile> open = file.unforced.openFile();
    bool forced = file.unforced.force();
    if (forced && where == CountedWhere::AtTargetPath && !countedAtPath(file, counts, disk, open)) {
        for (const auto& chunk : file.chunks)
            chunk->forced = 0;
        file.unforced.fail();
        forced = false;
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        ChunkInfo& chunk = *file.chunks[i];
        if (forced) {
            chunk.forced = counts[i];
        } else {
            lost += static_cast<std::uint64_t>(counts[i] - chunk.forced);
            counts[i] = chunk.forced;
        }
    }
    return counts;
}

Poco::JSON::Object::Ptr fileObject(const FileInfo& file, const std::vector<std::int64_t>& counts) {
    Poco::JSON::Array::Ptr chunkArray = new Poco::JSON::Array;
    std::uint64_t chunkBytes = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const ChunkInfo& chunk = *file.chunks[i];
        chunkBytes += static_cast<std::uint64_t>(counts[i]);
        Poco::JSON::Object::Ptr chunkObject = orderedObject();
        chunkObject->set("start", chunk.start);
        chunkObject->set("end", chunk.end);
        chunkObject->set("downloaded", counts[i]);
        chunkArray->add(chunkObject);
    }
    // The transfer counts a block for the file before it counts it for the chunk, so the file's
    // own count can run ahead of its chunks. Storing the chunks' sum keeps every document
    // self-consistent: a resume never counts bytes that no chunk holds.
    const std::int64_t fileBytes =
        file.chunks.empty() ? file.downloadedBytes.load() : static_cast<std::int64_t>(chunkBytes);

    Poco::JSON::Object::Ptr object = orderedObject();
    object->set("name", file.name());
    object->set("downloadedBytes", fileBytes);
    object->set("size", file.size());
    object->set("hash", file.hash());
    object->set("url", file.url());
    object->set("chunks", chunkArray);
    object->set("tempFile", file.tempFile());
    return object;
}

constexpr std::uint64_t largestCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A missing or null member fails the read with the library's own words for it.
Poco::Dynamic::Var& present(Poco::DynamicStruct& object, const std::string& key) {
    Poco::Dynamic::Var& value = object[key];
    if (value.isEmpty())
        throw Poco::InvalidAccessException("Can not convert empty value.", key);
    return value;
}

// Sizes, offsets and counts: JSON integers from 0 to the largest signed 64-bit value.
std::int64_t readCount(Poco::DynamicStruct& object, const std::string& key) {
    const Poco::Dynamic::Var& value = present(object, key);
    if (!value.isInteger() || value.isBoolean())
        throw Poco::DataFormatException("resume value is not an integer", key);
    const Poco::UInt64 count = value.convert<Poco::UInt64>();
    if (count > largestCount)
        throw Poco::RangeException("resume value out of range", key);
    return static_cast<std::int64_t>(count);
}

std::string readText(Poco::DynamicStruct& object, const std::string& key) {
    const Poco::Dynamic::Var& value = present(object, key);
    if (!value.isString())
        throw Poco::DataFormatException("resume value is not a string", key);
    return value.extract<std::string>();
}

// A name that becomes a path component obeys the manifest's rule.
std::string readPlainName(Poco::DynamicStruct& object, const std::string& key) {
    std::string name = readText(object, key);
    if (!pathrules::isPlainFileName(name))
        throw Poco::DataFormatException("resume value is not a plain file name", key);
    return name;
}

// A list that is missing or null holds nothing.
const Poco::Dynamic::Array& readList(Poco::DynamicStruct& object, const std::string& key) {
    static const Poco::Dynamic::Array none;
    const Poco::Dynamic::Var& value = object[key];
    if (value.isEmpty())
        return none;
    if (!value.isArray())
        throw Poco::DataFormatException("resume value is not an array", key);
    return value.extract<Poco::Dynamic::Array>();
}

Poco::DynamicStruct readObject(const Poco::Dynamic::Var& element) {
    if (!element.isStruct())
        throw Poco::DataFormatException("resume list element is not an object");
    return element.extract<Poco::DynamicStruct>();
}

// The chunks must be the file's own plan, none holding more than its range covers. The stored
// file count may lag behind or run ahead of its chunks in older documents; the chunks decide.
void checkChunks(FileInfo& file, std::int64_t storedCount) {
    if (storedCount > file.size())
        throw Poco::RangeException("resume file counts more bytes than its size", file.name());
    if (!file.followsChunkPlan())
        throw Poco::DataFormatException("resume chunks are not the file's plan", file.name());
    std::int64_t counted = 0;
    for (const auto& chunk : file.chunks) {
        if (chunk->downloaded > file.chunkByteCount(*chunk))
            throw Poco::RangeException("resume chunk counts more bytes than its range", file.name());
        counted += chunk->downloaded;
    }
    file.downloadedBytes = counted;
}

// A target file is the allocation's join of the folder and the name, and no byte is counted for
// a file before the allocation has named it.
void checkTargetFile(const FileInfo& file, const DownloadInfo& release) {
    if (file.tempFile().empty() ? file.downloadedBytes > 0
                                : file.tempFile() != release.targetFilePath(file.name()))
        throw Poco::DataFormatException("resume target file is not in the target folder", file.name());
}

std::unique_ptr<FileInfo> readFile(Poco::DynamicStruct object, const DownloadInfo& release) {
    auto file = std::make_unique<FileInfo>();
    file->setName(readPlainName(object, "name"));
    // No download lists a file of the engine's own, and a release file of such a name would be
    // written over the resume file or the folder's mark.
    if (pathrules::isEngineFileName(file->name()))
        throw Poco::DataFormatException("resume file bears a name that the engine writes", file->name());
    file->setSize(readCount(object, "size"));
    file->setHash(readText(object, "hash"));
    file->setUrl(readText(object, "url"));
    const std::int64_t storedCount = readCount(object, "downloadedBytes");
    file->setTempFile(readText(object, "tempFile"));
    for (const Poco::Dynamic::Var& element : readList(object, "chunks")) {
        Poco::DynamicStruct chunk = readObject(element);
        const std::int64_t downloaded = readCount(chunk, "downloaded");
        const std::int64_t end = readCount(chunk, "end");
        const std::int64_t start = readCount(chunk, "start");
        file->chunks.push_back(std::make_unique<ChunkInfo>(start, end, downloaded));
    }
    checkChunks(*file, storedCount);
    checkTargetFile(*file, release);
    return file;
}

// Written whole beside the old document, forced, and renamed over it, so that neither a process
// killed during a save nor a power cut leaves anything but the old or the new document; the
// rename itself is forced with the folder.
void replaceDurably(platform::Disk& disk, const std::string& path, const std::string& content) {
    const std::string temporary = path + pathrules::temporarySuffix;
    const std::intptr_t file = disk.createForWrite(temporary);
    if (file == -1)
        throw Poco::CreateFileException(path);
    const bool written = disk.writeAt(file, content.data(), content.size(), 0) && disk.force(file);
    disk.closeFile(file);
    if (!written || !disk.replace(temporary, path)) {
        disk.remove(temporary);
        throw Poco::WriteFileException(path);
    }
    if (!disk.forceFolderOf(path))
        throw Poco::WriteFileException("cannot force the folder to disk", path);
}

} // namespace

std::string applicationDataFolder() {
    const std::string folder = platform::localAppDataFolder();
    return folder.empty() ? "no_folder" : folder;
}

std::string releaseDataFolder(const std::string& gameName) {
    return pathrules::join(applicationDataFolder(), gameName, platform::nativePathStyle());
}

std::string resumeFilePath(const std::string& gameName) {
    return pathrules::join(releaseDataFolder(gameName), pathrules::resumeFileName,
                           platform::nativePathStyle());
}

void writeResumeFile(DownloadInfo& release, const std::string& path, platform::Disk& disk,
                     CountedWhere where) {
    // One save at a time, from reading the counts to the rename: a document read before another
    // save's force failed must not be written after it.
    const Poco::ScopedLock<Poco::Mutex> lock(release.saveMutex);
    Poco::JSON::Array::Ptr fileArray = new Poco::JSON::Array;
    // The bytes that the release's count holds and the document does not: lost with a failed force.
    std::uint64_t lost = 0;
    for (const auto& file : release.files)
        fileArray->add(fileObject(*file, countsOnDisk(*file, disk, where, lost)));
    const std::uint64_t counted = release.downloadedBytes.load();
    Poco::JSON::Object::Ptr document = orderedObject();
    document->set("files", fileArray);
    document->set("downloadedBytes", Poco::UInt64(counted > lost ? counted - lost : 0));
    document->set("totalDownloadSize", Poco::UInt64(release.totalDownloadSize));
    document->set("tempFolder", release.tempFolder());
    document->set("gameName", release.gameName());
    document->set("installer", release.installer());
    document->set("version", Poco::Int32(release.version()));

    // The indented writer flushes at every line, so the text is made in memory.
    std::ostringstream text;
    document->stringify(text, 1);
    replaceDurably(disk, path, text.str());
}

void forceCountedBytes(DownloadInfo& release, platform::Disk& disk) {
    const Poco::ScopedLock<Poco::Mutex> lock(release.saveMutex);
    std::uint64_t lost = 0;
    for (const auto& file : release.files)
        countsOnDisk(*file, disk, CountedWhere::AtTargetPath, lost);
}

void readResumeFile(DownloadInfo& release, const std::string& path) {
    Poco::FileInputStream in(path);
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::DynamicStruct top = *parser.parse(in).extract<Poco::JSON::Object::Ptr>();

    release.downloadedBytes = static_cast<std::uint64_t>(readCount(top, "downloadedBytes"));
    release.totalDownloadSize = static_cast<std::uint64_t>(readCount(top, "totalDownloadSize"));
    release.setTempFolder(readText(top, "tempFolder"));
    if (release.tempFolder().empty())
        throw Poco::DataFormatException("resume state without a target folder");
    release.setGameName(readPlainName(top, "gameName"));
    release.setInstaller(readPlainName(top, "installer"));
    const Poco::Dynamic::Var& storedVersion = present(top, "version");
    if (!storedVersion.isInteger() || storedVersion.isBoolean())
        throw Poco::DataFormatException("resume value is not an integer", "version");
    release.setVersion(storedVersion.convert<Poco::Int32>());

    pathrules::FileNameSet names;
    std::uint64_t sizes = 0;
    std::uint64_t counted = 0;
    for (const Poco::Dynamic::Var& element : readList(top, "files")) {
        std::unique_ptr<FileInfo> file = readFile(readObject(element), release);
        if (!names.insert(file->name()).second)
            throw Poco::DataFormatException("resume file listed twice", file->name());
        sizes += static_cast<std::uint64_t>(file->size());
        if (sizes > largestCount)
            throw Poco::RangeException("resume files too large");
        counted += static_cast<std::uint64_t>(file->downloadedBytes.load());
        release.files.push_back(std::move(file));
    }
    // The total is made once from the file sizes. The release's count is read after the files'
    // while the transfer adds to all of them, so it may be ahead of them, never past the total.
    if (release.totalDownloadSize != sizes)
        throw Poco::DataFormatException("resume total is not the sum of the file sizes");
    if (release.downloadedBytes > release.totalDownloadSize)
        throw Poco::RangeException("resume state counts more bytes than its total");
    release.downloadedBytes = counted;
}

void ResumeFile::save(platform::Disk& disk) {
    writeResumeFile(release, resumeFilePath(release.gameName()), disk, CountedWhere::AtTargetPath);
}

void ResumeFile::forceCounted(platform::Disk& disk) {
    forceCountedBytes(release, disk);
}

void ResumeFile::resetChunkPlan(FileInfo& file) {
    // A plan that counted nothing is stored as counting nothing already. The file's own count
    // decides too: a record without chunks can still count bytes.
    const bool counted =
        file.downloadedBytes > 0 || std::any_of(file.chunks.begin(), file.chunks.end(),
                                                [](const auto& chunk) { return chunk->downloaded > 0; });
    file.createChunks();
    if (counted)
        planResetUnsaved = true;
}

void ResumeFile::saveResetPlans(platform::Disk& disk) {
    if (!planResetUnsaved)
        return;
    save(disk);
    planResetUnsaved = false;
}

void ResumeFile::distrustStoredDocument() {
    planResetUnsaved = Poco::File(resumeFilePath(release.gameName())).exists();
}

std::string Ferrymark::defaultDownloadFolder() const {
    return applicationDataFolder();
}

void Ferrymark::saveDownloadInfo() {
    resumeFile.save(*disk);
}
