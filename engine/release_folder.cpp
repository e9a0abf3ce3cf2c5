// The release's own folder: its mark, and the claim that tells the engine's folder from another
// program's.

#include "release_folder.h"

#include "download_info.h"
#include "path_rules.h"
#include "resume_file.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <vector>

namespace {

using EntryKind = platform::Disk::Entry::Kind;

std::string markPath(const std::string& folder) {
    return pathrules::join(folder, pathrules::releaseFolderMark, platform::nativePathStyle());
}

// The mark's entry is forced to the disk before anything else is written in the folder, so that
// no power cut keeps a file of the engine's there without the mark beside it.
void mark(platform::Disk& disk, const std::string& folder) {
    const std::string path = markPath(folder);
    const std::intptr_t file = disk.createNew(path);
    if (file == -1)
        throw Poco::CreateFileException("cannot mark the release folder", path);
    disk.closeFile(file);
    if (!disk.forceFolderOf(path))
        throw Poco::WriteFileException("cannot force the release folder's mark to the disk", path);
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator entry(folder), end; entry != end; ++entry)
        names.push_back(entry.name());
    return names;
}

// Earlier builds marked nothing and took whatever folder bore the release's name. What one of them
// made holds the resume file of this very release, as the strict reader accepts it, and nothing
// but what that file accounts for: the engine's own files, the release's files, the copy that
// INSTALL made of the installer. Another program's folder never holds such a resume file; and one
// that an earlier build was led into holds that program's own files besides.
bool madeByAnEarlierBuild(platform::Disk& disk, const std::string& gameName,
                          const std::vector<std::string>& names) {
    const std::string resumePath = resumeFilePath(gameName);
    // Anything but a regular file there is no resume file; a FIFO would hold the read.
    if (disk.entryAt(resumePath).kind != EntryKind::File)
        return false;
    DownloadInfo stored;
    try {
        stored.load(resumePath);
    } catch (const Poco::Exception&) {
        return false;
    }
    if (stored.gameName() != gameName)
        return false;
    pathrules::FileNameSet accounted{
        pathrules::installerLaunchPath(stored.installer(), platform::nativePathStyle())};
    for (const auto& file : stored.files)
        accounted.insert(file->name());
    return std::all_of(names.begin(), names.end(), [&accounted](const std::string& name) {
        return pathrules::isEngineFileName(name) || accounted.count(name) > 0;
    });
}

} // namespace

void claimReleaseFolder(platform::Disk& disk, const std::string& gameName) {
    const std::string folder = releaseDataFolder(gameName);
    const EntryKind kind = disk.entryAt(folder).kind;
    if (kind == EntryKind::Absent)
        return;
    if (kind == EntryKind::Unknown)
        throw Poco::FileException("cannot look at the release folder", folder);
    if (disk.entryAt(markPath(folder)).kind == EntryKind::File)
        return;
    const std::vector<std::string> names = namesIn(folder);
    if (!names.empty() && !madeByAnEarlierBuild(disk, gameName, names))
        throw Poco::FileExistsException("the release folder was made by another program", folder);
    mark(disk, folder);
}

std::string makeReleaseFolder(platform::Disk& disk, const std::string& gameName) {
    const std::string folder = releaseDataFolder(gameName);
    if (!platform::makeFolder(folder))
        throw Poco::CreateFileException("cannot create the release folder", folder);
    claimReleaseFolder(disk, gameName);
    return folder;
}
