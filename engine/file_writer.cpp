#include "file_writer.h"

#include "platform.h"

#include <Poco/Exception.h>

FileWriter::FileWriter(const std::string& path, platform::Disk& disk)
    : disk(disk), file(disk.openForPositionalWrite(path)) {
    if (file == -1)
        throw Poco::OpenFileException("cannot open the target file", path);
}

FileWriter::~FileWriter() {
    disk.closeFile(file);
}

std::int32_t FileWriter::write(const char* data, std::int64_t position, std::int64_t length) {
    const auto size = static_cast<std::size_t>(length);
    if (!disk.writeAt(file, data, size, position))
        return -1;
    unforced = true;
    disk.startWriteBack(file, position, size);
    return 0;
}

std::int32_t FileWriter::reserve(const char* filler, std::int64_t position, std::int64_t length) {
    return disk.reserveAt(file, filler, static_cast<std::size_t>(length), position) ? 0 : -1;
}

bool FileWriter::force() {
    // Cleared before the force: a write that lands meanwhile sets it again for the next force.
    if (!unforced.exchange(false))
        return true;
    if (disk.force(file))
        return true;
    unforced = true;
    return false;
}
