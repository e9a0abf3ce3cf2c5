#pragma once

// The POSIX side's judgement of who could replace a file, as a pure function of what lstat
// sees, so that it can be held to a table of modes and owners.

#include <cstdint>
#include <vector>

namespace platform {

// A file-system entry as lstat sees it, without following a link.
struct PathEntry {
    std::uint32_t mode;
    std::uint32_t owner;
};

// way: every entry that the name of a file resolves through, from the root folder down to the
// file itself (folders, and the links followed on the way). True when no user but user and
// root could change the file or put another in its place: each entry is owned by user or root,
// none but a link is writable by group or others (a folder with the sticky bit excepted, since
// there only the owners of its entries may rename or delete them), and the last is a regular
// file, not a link.
bool onlyUserCanReplace(const std::vector<PathEntry>& way, std::uint32_t user);

} // namespace platform
