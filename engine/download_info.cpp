#include "download_info.h"

#include "platform.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <sstream>

namespace {

Poco::JSON::Object::Ptr orderedObject() {
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

Poco::JSON::Object::Ptr fileObject(const FileInfo& file) {
    Poco::JSON::Array::Ptr chunkArray = new Poco::JSON::Array;
    std::uint64_t chunkBytes = 0;
    for (const auto& chunk : file.chunks) {
        const std::int64_t downloaded = chunk->downloaded;
        chunkBytes += static_cast<std::uint64_t>(downloaded);
        Poco::JSON::Object::Ptr chunkObject = orderedObject();
        chunkObject->set("start", chunk->start);
        chunkObject->set("end", chunk->end);
        chunkObject->set("downloaded", downloaded);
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

// A missing or null member converts to nothing and throws the library's
// "Can not convert empty value.".
std::uint64_t readUnsigned(Poco::DynamicStruct& object, const std::string& key) {
    return object[key].convert<Poco::UInt64>();
}

// Signed fields go through the unsigned conversion too, so a negative value is refused.
std::int64_t readSigned(Poco::DynamicStruct& object, const std::string& key) {
    return static_cast<std::int64_t>(readUnsigned(object, key));
}

std::string readText(Poco::DynamicStruct& object, const std::string& key) {
    return object[key].convert<std::string>();
}

// Throws when the element is not an object.
Poco::DynamicStruct objectAt(Poco::Dynamic::Var& list, std::size_t index) {
    return list[index].extract<Poco::DynamicStruct>();
}

std::unique_ptr<FileInfo> readFile(Poco::DynamicStruct object) {
    auto file = std::make_unique<FileInfo>();
    file->setName(readText(object, "name"));
    file->setSize(readSigned(object, "size"));
    file->setHash(readText(object, "hash"));
    file->setUrl(readText(object, "url"));
    file->addDownloadedBytes(readSigned(object, "downloadedBytes"));
    file->setTempFile(readText(object, "tempFile"));
    Poco::Dynamic::Var& chunkList = object["chunks"];
    if (chunkList.isEmpty())
        return file;
    for (std::size_t i = 0; i < chunkList.size(); ++i) {
        Poco::DynamicStruct chunk = objectAt(chunkList, i);
        const std::int64_t downloaded = readSigned(chunk, "downloaded");
        const std::int64_t end = readSigned(chunk, "end");
        const std::int64_t start = readSigned(chunk, "start");
        file->chunks.push_back(std::make_unique<ChunkInfo>(start, end, downloaded));
    }
    return file;
}

// Written whole beside the old document, forced, and renamed over it, so that neither a process
// killed during a save nor a power cut leaves anything but the old or the new document; the
// rename itself is forced with the folder.
void replaceDurably(platform::Disk& disk, const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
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

void DownloadInfo::reset() {
    downloadedBytes = 0;
    tempFolder_.clear();
    totalDownloadSize = 0;
    resetGame();
}

void DownloadInfo::updateTotals() {
    downloadedBytes = 0;
    totalDownloadSize = 0;
    for (const auto& file : files) {
        totalDownloadSize += static_cast<std::uint64_t>(file->size());
        downloadedBytes += static_cast<std::uint64_t>(file->downloadedBytes.load());
    }
}

void DownloadInfo::updateDownloadedBytes() {
    downloadedBytes = 0;
    for (const auto& file : files)
        downloadedBytes += static_cast<std::uint64_t>(file->downloadedBytes.load());
}

void DownloadInfo::save(const std::string& path, platform::Disk& disk,
                        const std::function<bool()>& forceCounted) {
    Poco::JSON::Array::Ptr fileArray = new Poco::JSON::Array;
    for (const auto& file : files)
        fileArray->add(fileObject(*file));
    Poco::JSON::Object::Ptr document = orderedObject();
    document->set("files", fileArray);
    document->set("downloadedBytes", Poco::UInt64(downloadedBytes.load()));
    document->set("totalDownloadSize", Poco::UInt64(totalDownloadSize));
    document->set("tempFolder", tempFolder_);
    document->set("gameName", gameName());
    document->set("installer", installer());
    document->set("version", Poco::Int32(version()));

    // The indented writer flushes at every line, so the text is made in memory, outside the lock.
    std::ostringstream text;
    document->stringify(text, 1);
    const std::string content = text.str();

    // The bytes the document counts reach the disk before it does: after a power cut it must
    // never claim bytes that read back as zeros. They are forced after the counts were read, so
    // that every byte counted was written before the force.
    if (forceCounted && !forceCounted())
        throw Poco::WriteFileException("cannot force the counted bytes to disk", path);
    const Poco::ScopedLock<Poco::Mutex> lock(saveMutex);
    replaceDurably(disk, path, content);
}

void DownloadInfo::load(const std::string& path) {
    Poco::FileInputStream in(path);
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::DynamicStruct top = *parser.parse(in).extract<Poco::JSON::Object::Ptr>();

    downloadedBytes = readUnsigned(top, "downloadedBytes");
    totalDownloadSize = readUnsigned(top, "totalDownloadSize");
    tempFolder_ = readText(top, "tempFolder");
    setGameName(readText(top, "gameName"));
    setInstaller(readText(top, "installer"));
    setVersion(top["version"].convert<Poco::Int32>());

    Poco::Dynamic::Var& fileList = top["files"];
    if (fileList.isEmpty())
        return;
    for (std::size_t i = 0; i < fileList.size(); ++i)
        files.push_back(readFile(objectAt(fileList, i)));
}
