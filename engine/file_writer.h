#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {
class Disk;
}

// The writer that the chunk tasks of one file share. Writes are positional, so tasks that
// write disjoint ranges never wait for one another, and each write reaches the operating
// system before it returns; its way out to the disk starts at once, and force waits for it.
class FileWriter {
public:
    // Opens the existing file at path (UTF-8) on disk. Throws Poco::OpenFileException when it cannot.
    FileWriter(const std::string& path, platform::Disk& disk);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes length bytes of data at position; 0 on success, -1 when the write failed.
    std::int32_t write(const char* data, std::int64_t position, std::int64_t length);
    // Gives the file length bytes at position that read as zeros, reserved where the file system
    // can, else written from filler (length zeros); 0 on success, -1 when they cannot be had.
    std::int32_t reserve(const char* filler, std::int64_t position, std::int64_t length);
    // Returns once every byte written before the call is on the disk; at once when nothing has
    // been written since the last force. False when the disk cannot be made to hold them.
    bool force();

private:
    platform::Disk& disk;
    std::intptr_t file;
    std::atomic<bool> unforced{false};
};
