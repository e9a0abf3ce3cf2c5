#pragma once

#include <atomic>
#include <cstdint>

// One byte range of a file, fetched by one ranged request at a time.
class ChunkInfo {
public:
    // A chunk is made with what a resume file counted, or with nothing: its count is on the disk.
    ChunkInfo(std::int64_t start, std::int64_t end, std::int64_t downloaded)
        : start(start), end(end), downloaded(downloaded), forced(downloaded) {}
    ChunkInfo(const ChunkInfo&) = delete;
    ChunkInfo& operator=(const ChunkInfo&) = delete;

    // Offset of the chunk's first byte.
    std::int64_t start;
    // Last offset the range asks for; one past the file's last byte for a last chunk
    // that the plan cuts at the end of the file.
    std::int64_t end;
    // Bytes of the chunk that are written to the target file; the next request begins
    // at start + downloaded.
    std::atomic<std::int64_t> downloaded;
    // Of those, the bytes known to be on the disk: the count that the last save which forced the
    // file, or found nothing of it to force, had read. Not stored; a document counts the chunk
    // only this far once a force of the file has failed.
    std::atomic<std::int64_t> forced;
};
