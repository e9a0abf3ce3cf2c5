#pragma once

// A resumed release held against the manifest of its version: the manifest decides which files
// the release has and what each of them is.

class DownloadInfo;
class GameInfo;
class ResumeFile;

namespace platform {
class Disk;
}

// Brings the stored release in line with the manifest, which names the same release and version.
// A stored file that the manifest describes alike (its url and size) keeps its counts. One that it
// describes otherwise takes the manifest's entry with a fresh plan, a reset that resumeFile saves
// before that file is cut or removed. A file that the manifest adds comes with a fresh plan and its
// target path. A stored file that the manifest no longer names leaves the list, and its target
// file is removed once a saved document no longer lists it, as is the copy that INSTALL made of an
// installer that is no longer the release's. The stored files keep their order, the added ones
// follow in the manifest's; the installer and the totals follow the manifest. Throws what a save
// throws, before anything is removed.
void followManifest(DownloadInfo& release, const GameInfo& game, ResumeFile& resumeFile,
                    platform::Disk& disk);
