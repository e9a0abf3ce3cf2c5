// The resume-file reader on arbitrary text: whatever it takes must be a state that a download
// can be in.
#include "download_info.h"
#include "release_invariants.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Process.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// One chunk plan: contiguous from 0, at most four ranges, the last one ending at the file's
// last byte or one past it; no chunk holds more of the file than its range covers.
std::int64_t checkedChunks(const FileInfo& file) {
    const std::int64_t size = file.size();
    require(size >= 0);
    require(size == 0 ? file.chunks.empty() : file.chunks.size() >= 1 && file.chunks.size() <= 4);
    std::int64_t next = 0;
    std::int64_t counted = 0;
    for (const auto& chunk : file.chunks) {
        require(chunk->start == next && chunk->start <= chunk->end && chunk->end <= size);
        const std::int64_t last = chunk->end < size ? chunk->end : size - 1;
        require(chunk->downloaded >= 0 && chunk->downloaded <= last - chunk->start + 1);
        counted += chunk->downloaded;
        next = chunk->end + 1;
    }
    require(file.chunks.empty() || next >= size);
    return counted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        Poco::Path::temp() + "fuzz_resume_" + std::to_string(Poco::Process::id()) + ".json";
    {
        Poco::FileOutputStream out(path);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    DownloadInfo release;
    try {
        release.load(path);
    } catch (const Poco::Exception&) {
        return 0;
    }

    require(pathrules::isPlainFileName(release.gameName()) &&
            pathrules::isPlainFileName(release.installer()));
    require(!release.tempFolder().empty());
    requireDistinctPlainNames(release.files);
    requireNoEngineFileNames(release.files);
    std::uint64_t sizes = 0;
    std::uint64_t counted = 0;
    for (const auto& file : release.files) {
        const std::int64_t held = checkedChunks(*file);
        require(file->downloadedBytes == held);
        const std::string separator = Poco::Path::separator() == '\\' ? "\\" : "/";
        require(file->tempFile().empty()
                    ? held == 0
                    : file->tempFile() == release.tempFolder() + separator + file->name());
        sizes += static_cast<std::uint64_t>(file->size());
        counted += static_cast<std::uint64_t>(held);
    }
    require(release.totalDownloadSize == sizes);
    require(release.downloadedBytes == counted && counted <= sizes);
    return 0;
}
