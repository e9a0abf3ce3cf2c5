/*
 * Opens a file's target through the disk and shares the open file with the file's UnforcedBytes,
 * which keeps it open until its written bytes are forced. Each write goes out positionally, is
 * then reported to UnforcedBytes, and only then starts its write-back.
 */
#include "file_writer.h"

#include "file_info.h"
#include "open_file.h"
#include "platform.h"

#include <Poco/Exception.h>

namespace {

std::shared_ptr<OpenFile> openTarget(const std::string& path, platform::Disk& disk) {
    const std::intptr_t handle = disk.openForPositionalWrite(path);
    if (handle == -1)
        throw Poco::OpenFileException("cannot open the target file", path);
    return std::make_shared<OpenFile>(disk, handle);
}

} // namespace

FileWriter::FileWriter(FileInfo& file, platform::Disk& disk)
    : file(openTarget(file.tempFile(), disk)), unforced(file.unforced) {
    unforced.opened(this->file);
}

std::int32_t FileWriter::write(const char* data, std::int64_t position, std::int64_t length) {
    const auto size = static_cast<std::size_t>(length);
    // A failed write returns before UnforcedBytes hears of it.
    if (!file->disk.writeAt(file->handle, data, size, position))
        return -1;
    unforced.written(file);
    file->disk.startWriteBack(file->handle, position, size);
    return 0;
}

std::int32_t FileWriter::reserve(const char* filler, std::int64_t position, std::int64_t length) {
    return file->disk.reserveAt(file->handle, filler, static_cast<std::size_t>(length), position) ? 0 : -1;
}
