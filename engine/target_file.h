#pragma once

// A release file's target file on the disk, never reached through a link: what stands at its
// path, whether that is still the file written, and the allocation's steps that make it or cut it.

#include "platform.h"

#include <cstdint>

class DownloadInfo;
class FileInfo;
class OpenFile;

// What stands at the file's target path, seen without following a link. Throws a Poco file
// exception when the path is empty or the system cannot tell.
platform::Disk::Entry targetEntry(platform::Disk& disk, const FileInfo& file);

// Creates the missing target file empty; never through a link, never over what stands there.
// Throws Poco::CreateFileException when it cannot.
void createTarget(platform::Disk& disk, const FileInfo& file);

// Cuts the target file to its first size bytes. Throws Poco::WriteFileException when it cannot.
void cutTarget(platform::Disk& disk, const FileInfo& file, std::uint64_t size);

// Whether the file's target path still names the file that its first reach bytes were written
// to: open, that very file; closed, a regular file that holds them.
bool standsAtPath(platform::Disk& disk, const FileInfo& file, std::int64_t reach, const OpenFile* open);

// The first file of the release that does not stand at its path as a regular file of its recorded
// size; null when every one does.
const FileInfo* firstFileNotInPlace(const DownloadInfo& release, platform::Disk& disk);
