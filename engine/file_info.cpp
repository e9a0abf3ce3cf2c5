#include "file_info.h"

#include <algorithm>

FileInfo::FileInfo(std::string name, std::string url, std::int64_t size, std::string hash)
    : url_(std::move(url)), name_(std::move(name)), size_(size), hash_(std::move(hash)) {}

void FileInfo::createChunks() {
    downloadedBytes = 0;
    chunks.clear();
    if (size_ <= 0)
        return;
    const std::int64_t chunkSize = size_ / 4 + 1;
    std::int64_t start = 0;
    for (;;) {
        // The sum can pass the largest signed value; it is compared as unsigned.
        const std::uint64_t next = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(chunkSize);
        if (next > static_cast<std::uint64_t>(size_)) {
            chunks.push_back(std::make_unique<ChunkInfo>(start, size_, 0));
            return;
        }
        chunks.push_back(std::make_unique<ChunkInfo>(start, static_cast<std::int64_t>(next - 1), 0));
        if (static_cast<std::int64_t>(next) >= size_)
            return;
        start = static_cast<std::int64_t>(next);
    }
}

std::int64_t FileInfo::chunkByteCount(const ChunkInfo& chunk) const {
    const std::int64_t last = std::min(chunk.end, size_ - 1);
    return last - chunk.start + 1;
}
