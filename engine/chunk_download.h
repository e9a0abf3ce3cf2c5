#pragma once

#include <Poco/URI.h>

namespace Poco {
class Semaphore;
}

#include <cstdint>
#include <string>

class ChunkInfo;
class FileInfo;
class FileWriter;
class ResumeSaver;

// The argument of one chunk task; each task works on its own copy.
class ChunkDownloadArgs {
public:
    ChunkDownloadArgs(const std::string& url, ChunkInfo* chunk, FileInfo* file, FileWriter* writer,
                      std::int32_t index, Poco::Semaphore* taskEnded, ResumeSaver* saver)
        : file(file), writer(writer), index(index), uri(url), chunk(chunk), taskEnded(taskEnded),
          saver(saver) {}

    FileInfo* file;
    FileWriter* writer;
    std::int32_t index;
    Poco::URI uri;
    ChunkInfo* chunk;
    // New attempts after a failed one during the current transfer of the file.
    std::int32_t retries = 0;
    // Signalled once when the task's body ends, however it ends, so that the transfer of the
    // file handles each result as soon as its task is over. Not owned.
    Poco::Semaphore* taskEnded;
    // Writes the resume file for the file's tasks. Not owned.
    ResumeSaver* saver;
};

class ChunkDownloadResult {
public:
    enum Status : std::int32_t { ChunkFailed = 0, ChunkIncomplete = 1, ChunkComplete = 2 };

    std::int32_t index = 0;
    Status status = ChunkFailed;
};
