/*
 * Plans a file's download as at most four byte ranges and keeps the chunk and file byte counts in
 * step with that plan. createChunks builds fresh chunks from chunkPlan with their counts at zero,
 * and followsChunkPlan checks stored chunks against the same plan for the current size.
 * takeBackLostBytes brings every chunk's count back to its forced bytes after a reported loss.
 */
#include "file_info.h"

#include <algorithm>

namespace {

struct Range {
    std::int64_t start;
    std::int64_t end;
};

// At most four ranges of size / 4 + 1 bytes; the last one is cut at the size itself.
std::vector<Range> chunkPlan(std::int64_t size) {
    std::vector<Range> plan;
    // A zero or negative size gets no ranges, so createChunks leaves such a file with no chunks.
    if (size <= 0)
        return plan;
    const std::int64_t chunkSize = size / 4 + 1;
    std::int64_t start = 0;
    for (;;) {
        // The sum can pass the largest signed value; it is compared as unsigned.
        const std::uint64_t next = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(chunkSize);
        // Size 10 gives chunkSize 3: ranges 0-2, 3-5, 6-8, then next is 12, so the last range is
        // 9-10, ending at the size, one past the last byte.
        if (next > static_cast<std::uint64_t>(size)) {
            plan.push_back({start, size});
            return plan;
        }
        plan.push_back({start, static_cast<std::int64_t>(next - 1)});
        // Sizes that chunkSize divides end here instead: size 3 gives three one-byte ranges.
        if (static_cast<std::int64_t>(next) >= size)
            return plan;
        start = static_cast<std::int64_t>(next);
    }
}

} // namespace

FileInfo::FileInfo(std::string name, std::string url, std::int64_t size, std::string hash)
    : url_(std::move(url)), name_(std::move(name)), size_(size), hash_(std::move(hash)) {}

void FileInfo::createChunks() {
    // A plan that counts nothing has nothing to lose.
    unforced.forget();
    downloadedBytes = 0;
    chunks.clear();
    for (const Range& range : chunkPlan(size_))
        chunks.push_back(std::make_unique<ChunkInfo>(range.start, range.end, 0));
}

bool FileInfo::followsChunkPlan() const {
    const std::vector<Range> plan = chunkPlan(size_);
    return std::equal(plan.begin(), plan.end(), chunks.begin(), chunks.end(),
                      [](const Range& range, const std::unique_ptr<ChunkInfo>& chunk) {
                          return chunk->start == range.start && chunk->end == range.end;
                      });
}

std::int64_t FileInfo::chunkByteCount(const ChunkInfo& chunk) const {
    // The clamp undoes the plan's overshoot: range 9-10 of a 10-byte file counts one byte.
    const std::int64_t last = std::min(chunk.end, size_ - 1);
    return last - chunk.start + 1;
}

bool FileInfo::takeBackLostBytes() {
    if (!unforced.lost())
        return false;
    std::int64_t kept = 0;
    for (const auto& chunk : chunks) {
        chunk->downloaded = chunk->forced.load();
        kept += chunk->forced;
    }
    // With no chunks the file's count is left as it was.
    if (!chunks.empty())
        downloadedBytes = kept;
    unforced.forget();
    return true;
}
