#pragma once

// A release file's target file on the disk, never reached through a link: what stands at its
// path, and the allocation's steps that make it or cut it.

#include "platform.h"

#include <cstdint>

class FileInfo;

// What stands at the file's target path, seen without following a link. Throws a Poco file
// exception when the path is empty or the system cannot tell.
platform::Disk::Entry targetEntry(platform::Disk& disk, const FileInfo& file);

// Creates the missing target file empty; never through a link, never over what stands there.
// Throws Poco::CreateFileException when it cannot.
void createTarget(platform::Disk& disk, const FileInfo& file);

// Cuts the target file to its first size bytes. Throws Poco::WriteFileException when it cannot.
void cutTarget(platform::Disk& disk, const FileInfo& file, std::uint64_t size);
