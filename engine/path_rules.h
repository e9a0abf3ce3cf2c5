#pragma once

// The rules on paths that are only text, as pure functions of the text and a path style.

#include "platform.h"

#include <optional>
#include <set>
#include <string>

namespace pathrules {

char separator(platform::PathStyle style);

// True for a name that can stand as one component of a local path on Windows and name there the
// file it says: valid UTF-8 (Windows keeps names in UTF-16, so other bytes name no one file), not
// empty, free of separators, ':' and the other characters Windows forbids, not a device name
// (CON, NUL, COM1, LPT1, ...; "nul.pak" too), and not ending in a dot or a space, which Windows
// drops (so "." and ".." fail as well).
bool isPlainFileName(const std::string& name);

// Orders names as a Windows folder tells its files apart: each character regardless of case,
// over the whole of Unicode. Names of UTF-8 text.
struct FileNameOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};
// A set holding at most one of the names that are one file on Windows.
using FileNameSet = std::set<std::string, FileNameOrder>;

// The empty file that the engine puts in each release folder it makes under the application-data
// folder, before anything else: a folder without it was made by someone else.
inline constexpr const char* releaseFolderMark = ".ferrymark";
// The resume file's name in a release's folder, and what its name gains for the temporary file
// that a save writes first beside it.
inline constexpr const char* resumeFileName = "download.json";
inline constexpr const char* temporarySuffix = ".tmp";

// True for the name of a file that the engine keeps in a release's folder beside the release's
// own files (the mark, the resume file and its temporary), compared as FileNameOrder compares
// names.
bool isEngineFileName(const std::string& name);

// folder, one separator, name.
std::string join(const std::string& folder, const std::string& name, platform::PathStyle style);

// The folder that the window hands over ("file://" URL or prefix + typed text), normalised
// and checked; nothing when it is not an absolute folder.
std::optional<std::string> normalizeSelectedFolder(const std::string& selected, platform::PathStyle style);

// The path the installer is started from: the joined path with empty directory names
// dropped and its extension forced to "exe".
std::string installerLaunchPath(const std::string& joinedPath, platform::PathStyle style);

// Where the installer lies as downloaded into folder, and where it is started from.
struct InstallerPaths {
    std::string downloaded;
    std::string launch;
};
InstallerPaths installerPaths(const std::string& folder, const std::string& installer,
                              platform::PathStyle style);

} // namespace pathrules
