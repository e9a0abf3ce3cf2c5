// What stands at a target path, whether it is the file written, and creating and cutting a target
// file through the disk.

#include "target_file.h"

#include "download_info.h"
#include "file_info.h"
#include "open_file.h"

#include <Poco/Exception.h>

// Throws when no target path is named or the disk cannot tell what stands there, so callers only
// see a definite entry kind.
platform::Disk::Entry targetEntry(platform::Disk& disk, const FileInfo& file) {
    if (file.tempFile().empty())
        throw Poco::FileNotFoundException("no target file named", file.name());
    const platform::Disk::Entry entry = disk.entryAt(file.tempFile());
    if (entry.kind == platform::Disk::Entry::Kind::Unknown)
        throw Poco::FileException("cannot look at the target file", file.tempFile());
    return entry;
}

void createTarget(platform::Disk& disk, const FileInfo& file) {
    // A result of -1 means the disk could not create the file; the handle is closed at once,
    // leaving only the empty file.
    const std::intptr_t created = disk.createNew(file.tempFile());
    if (created == -1)
        throw Poco::CreateFileException(file.tempFile());
    disk.closeFile(created);
}

void cutTarget(platform::Disk& disk, const FileInfo& file, std::uint64_t size) {
    const std::intptr_t opened = disk.openForPositionalWrite(file.tempFile());
    // Failing to open and failing to cut both end in the same WriteFileException.
    const bool cut = opened != -1 && disk.cut(opened, static_cast<std::int64_t>(size));
    disk.closeFile(opened);
    if (!cut)
        throw Poco::WriteFileException(file.tempFile());
}

bool standsAtPath(platform::Disk& disk, const FileInfo& file, std::int64_t reach, const OpenFile* open) {
    // With an open handle, the path must still name that very file, whatever reach is; without
    // one, any regular file at least reach bytes long passes, so reach 4096 accepts a 5000-byte
    // file.
    if (open)
        return open->disk.pathNamesFile(file.tempFile(), open->handle);
    const platform::Disk::Entry entry = disk.entryAt(file.tempFile());
    return entry.kind == platform::Disk::Entry::Kind::File && entry.size >= static_cast<std::uint64_t>(reach);
}

const FileInfo* firstFileNotInPlace(const DownloadInfo& release, platform::Disk& disk) {
    for (const auto& file : release.files) {
        const platform::Disk::Entry entry = disk.entryAt(file->tempFile());
        // A file is out of place when its path holds no regular file, its recorded size is
        // negative, or the sizes differ; the first such file in list order is returned.
        if (entry.kind != platform::Disk::Entry::Kind::File || file->size() < 0 ||
            entry.size != static_cast<std::uint64_t>(file->size()))
            return file.get();
    }
    // Null means every file stands complete at its path.
    return nullptr;
}
