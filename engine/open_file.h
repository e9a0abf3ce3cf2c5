#pragma once

// A file held open through the disk that opened it, for as long as anyone reads, writes or forces
// through it.

#include <cstdint>

namespace platform {
class Disk;
}

// Closed with its last holder.
class OpenFile {
public:
    // Takes over handle, which disk opened.
    OpenFile(platform::Disk& disk, std::intptr_t handle) : disk(disk), handle(handle) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    platform::Disk& disk;
    const std::intptr_t handle;
};
