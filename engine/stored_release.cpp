// Holding a resumed release against the manifest of its version, file by file, by name.

#include "stored_release.h"

#include "download_info.h"
#include "path_rules.h"
#include "platform.h"
#include "resume_file.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using FileList = std::vector<std::unique_ptr<FileInfo>>;

// The record of that name in files; null when there is none.
const FileInfo* named(const FileList& files, const std::string& name) {
    const auto found =
        std::find_if(files.begin(), files.end(), [&](const auto& file) { return file->name() == name; });
    return found == files.end() ? nullptr : found->get();
}

bool describedAlike(const FileInfo& stored, const FileInfo& listed) {
    return stored.url() == listed.url() && stored.size() == listed.size();
}

// The stored record made what the manifest describes; true when it stays as it was.
bool takeListed(FileInfo& file, const FileInfo& listed, ResumeFile& resumeFile) {
    if (describedAlike(file, listed))
        return true;
    file.setUrl(listed.url());
    file.setSize(listed.size());
    file.setHash(listed.hash());
    resumeFile.resetChunkPlan(file);
    return false;
}

std::unique_ptr<FileInfo> newFile(const FileInfo& listed, const DownloadInfo& release) {
    auto file = std::make_unique<FileInfo>(listed.name(), listed.url(), listed.size(), listed.hash());
    file->createChunks();
    // The resume check looks for every file at its path.
    file->setTempFile(release.targetFilePath(file->name()));
    return file;
}

// The copy that INSTALL makes of an installer whose name lacks ".exe", where it is no file of the
// release; empty when there is none.
std::string installerCopy(const DownloadInfo& release, const std::string& installer) {
    const platform::PathStyle style = platform::nativePathStyle();
    const std::string copyName = pathrules::installerLaunchPath(installer, style);
    if (copyName == installer)
        return {};
    pathrules::FileNameSet names;
    for (const auto& file : release.files)
        names.insert(file->name());
    return names.count(copyName) ? std::string()
                                 : pathrules::installerPaths(release.tempFolder(), installer, style).launch;
}

} // namespace

void followManifest(DownloadInfo& release, const GameInfo& game, ResumeFile& resumeFile,
                    platform::Disk& disk) {
    FileList stored = std::move(release.files);
    release.files.clear();
    FileList dropped;
    const std::string storedInstaller = release.installer();
    bool installerKept = storedInstaller == game.installer();
    for (auto& file : stored) {
        const FileInfo* listed = named(game.files, file->name());
        if (!listed) {
            installerKept = installerKept && file->name() != storedInstaller;
            dropped.push_back(std::move(file));
            continue;
        }
        if (!takeListed(*file, *listed, resumeFile) && file->name() == storedInstaller)
            installerKept = false;
        release.files.push_back(std::move(file));
    }
    for (const auto& listed : game.files)
        if (!named(release.files, listed->name()))
            release.files.push_back(newFile(*listed, release));
    release.setInstaller(game.installer());
    release.updateTotals();

    // INSTALL would start an old installer's copy where it finds one.
    if (!installerKept) {
        const std::string copy = installerCopy(release, storedInstaller);
        if (!copy.empty())
            disk.remove(copy);
    }
    if (dropped.empty())
        return;
    // No document may list a file whose bytes are gone.
    resumeFile.save(disk);
    for (const auto& file : dropped)
        if (!file->tempFile().empty())
            disk.remove(file->tempFile());
}
