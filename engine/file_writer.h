#pragma once

#include <cstdint>
#include <memory>

class FileInfo;
class OpenFile;
class UnforcedBytes;

namespace platform {
class Disk;
}

// The writer that the chunk tasks of one file share. Writes are positional, so tasks that
// write disjoint ranges never wait for one another, and each write reaches the operating
// system before it returns; its way out to the disk starts at once. Forcing the written bytes
// is the file's own concern (UnforcedBytes): the open target file stays with it until then.
class FileWriter {
public:
    // Opens the file's existing target file on disk. Throws Poco::OpenFileException when it cannot.
    FileWriter(FileInfo& file, platform::Disk& disk);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes length bytes of data at position; 0 on success, -1 when the write failed.
    std::int32_t write(const char* data, std::int64_t position, std::int64_t length);
    // Gives the file length bytes at position that read as zeros, reserved where the file system
    // can, else written from filler (length zeros); 0 on success, -1 when they cannot be had.
    std::int32_t reserve(const char* filler, std::int64_t position, std::int64_t length);

private:
    std::shared_ptr<OpenFile> file;
    UnforcedBytes& unforced;
};
