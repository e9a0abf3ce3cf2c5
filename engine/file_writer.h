#pragma once

#include <cstdint>
#include <string>

// The writer that the chunk tasks of one file share. Writes are positional, so tasks that
// write disjoint ranges never wait for one another, and each write reaches the operating
// system before it returns.
class FileWriter {
public:
    // Opens the existing file at path (UTF-8). Throws Poco::OpenFileException when it cannot.
    explicit FileWriter(const std::string& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes length bytes of data at position; 0 on success, -1 when the write failed.
    std::int32_t write(const char* data, std::int64_t position, std::int64_t length);
    // Gives the file length bytes at position that read as zeros, reserved where the file system
    // can, else written from filler (length zeros); 0 on success, -1 when they cannot be had.
    std::int32_t reserve(const char* filler, std::int64_t position, std::int64_t length);

private:
    std::intptr_t file;
};
