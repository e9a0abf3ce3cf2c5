#pragma once

// The bytes of one attempt that are received but not yet written, gathered into few positional
// writes and counted once written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class ChunkInfo;
class DownloadInfo;
class FileInfo;
class FileWriter;

class GatheredWrite {
public:
    using Clock = std::chrono::steady_clock;

    // One positional write per 256 KiB keeps the transfer from being bound by system calls.
    static constexpr std::size_t capacity = 256 * 1024;
    // Yet no gathered byte waits much longer than this to be written and counted, so that every
    // one-second tick shows what a slow line brings.
    static constexpr std::chrono::milliseconds flushInterval{100};

    // Gathers the chunk's bytes from firstOffset on, for the file's writer; the counts to keep are
    // the file's, the release's and the chunk's.
    GatheredWrite(FileInfo& file, ChunkInfo& chunk, FileWriter& writer, DownloadInfo& release,
                  std::int64_t firstOffset);

    // Where the next received bytes go, and how many fit there.
    char* tail() { return data.get() + length; }
    std::size_t room() const { return capacity - length; }
    // Takes n bytes received at the tail.
    void grow(std::size_t n) { length += n; }
    bool held() const { return length > 0; }
    // Full, or holding bytes that have waited long enough.
    bool due(Clock::time_point now) const {
        return length > 0 && (length == capacity || now - lastFlush >= flushInterval);
    }

    // Writes what is gathered, then counts it: the file, the release, the chunk. False when the
    // write failed; nothing of it is counted then.
    bool flush();

private:
    FileInfo& file;
    ChunkInfo& chunk;
    FileWriter& writer;
    DownloadInfo& release;
    std::int64_t position;
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    Clock::time_point lastFlush;
};
