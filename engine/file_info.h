#pragma once

#include "chunk_info.h"
#include "unforced_bytes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One file of the release: where it comes from, where it is written, its chunk plan and
// how many of its bytes have arrived.
class FileInfo {
public:
    FileInfo() = default;
    FileInfo(std::string name, std::string url, std::int64_t size, std::string hash);
    FileInfo(const FileInfo&) = delete;
    FileInfo& operator=(const FileInfo&) = delete;

    std::string url() const { return url_; }
    std::string name() const { return name_; }
    std::int64_t size() const { return size_; }
    std::string hash() const { return hash_; }
    std::string tempFile() const { return tempFile_; }

    void setUrl(const std::string& url) { url_ = url; }
    void setName(const std::string& name) { name_ = name; }
    void setSize(std::int64_t size) { size_ = size; }
    void setHash(const std::string& hash) { hash_ = hash; }
    void setTempFile(const std::string& tempFile) { tempFile_ = tempFile; }

    void addDownloadedBytes(std::int64_t n) { downloadedBytes += n; }

    // Cuts the file into at most four ranges with nothing downloaded, and sets the file's
    // count to 0; a failed force of the old plan is forgotten. The release's count is the
    // caller's to bring up to date.
    void createChunks();
    // True when the chunks are exactly the ranges that createChunks makes of the size.
    bool followsChunkPlan() const;

    // Bytes of the file that a chunk's range covers, never beyond the file's last byte.
    std::int64_t chunkByteCount(const ChunkInfo& chunk) const;
    bool isChunkComplete(const ChunkInfo& chunk) const { return chunk.downloaded >= chunkByteCount(chunk); }

    // When a force of the target file has failed, or the file has gone from its path: every chunk
    // counts again only its bytes on the disk at that path, so that the next transfer fetches the
    // lost ones, and the failure is forgotten. True when there was one. Only while no task of the
    // file runs; the release's count is the caller's.
    bool takeBackLostBytes();

    std::vector<std::unique_ptr<ChunkInfo>> chunks;
    std::atomic<std::int64_t> downloadedBytes{0};
    UnforcedBytes unforced;

private:
    std::string url_;
    std::string name_;
    std::int64_t size_ = 0;
    std::string hash_;
    std::string tempFile_;
};
