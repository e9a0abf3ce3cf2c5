#include "file_writer.h"

#include "platform.h"

#include <Poco/Exception.h>

FileWriter::FileWriter(const std::string& path) : file(platform::openForPositionalWrite(path)) {
    if (file == -1)
        throw Poco::OpenFileException("cannot open the target file", path);
}

FileWriter::~FileWriter() {
    platform::closeFile(file);
}

std::int32_t FileWriter::write(const char* data, std::int64_t position, std::int64_t length) {
    return platform::writeAt(file, data, static_cast<std::size_t>(length), position) ? 0 : -1;
}

std::int32_t FileWriter::reserve(const char* filler, std::int64_t position, std::int64_t length) {
    return platform::reserveAt(file, filler, static_cast<std::size_t>(length), position) ? 0 : -1;
}
