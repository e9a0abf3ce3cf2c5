#pragma once

#include <Poco/URI.h>

#include <cstdint>
#include <string>

class ChunkInfo;
class FileInfo;
class FileWriter;

// The argument of one chunk task; each task works on its own copy.
class ChunkDownloadArgs {
public:
    ChunkDownloadArgs(const std::string& url, ChunkInfo* chunk, FileInfo* file, FileWriter* writer,
                      std::int32_t index)
        : file(file), writer(writer), index(index), uri(url), chunk(chunk) {}

    FileInfo* file;
    FileWriter* writer;
    std::int32_t index;
    Poco::URI uri;
    ChunkInfo* chunk;
    // New attempts after a failed one during the current transfer of the file.
    std::int32_t retries = 0;
};

class ChunkDownloadResult {
public:
    enum Status : std::int32_t { ChunkFailed = 0, ChunkIncomplete = 1, ChunkComplete = 2 };

    std::int32_t index = 0;
    Status status = ChunkFailed;
};
