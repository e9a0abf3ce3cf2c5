#include "path_rules.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

namespace pathrules {

namespace {

void removeEvery(std::string& text, const std::string& part) {
    std::string::size_type at = 0;
    while ((at = text.find(part, at)) != std::string::npos)
        text.erase(at, part.size());
}

bool isAbsoluteWindowsFolder(const std::string& candidate) {
    try {
        Poco::Path path;
        path.assign(candidate, Poco::Path::PATH_WINDOWS);
        return path.isAbsolute() && !path.getDevice().empty() && path.getNode().empty() &&
               path.getFileName().empty();
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool isAbsolutePosixFolder(const std::string& candidate) {
    // Poco counts a leading "~" as absolute (it expands it), but the file functions take the
    // stored text literally, so the text itself must start at the root.
    if (candidate.front() != '/')
        return false;
    try {
        Poco::Path path;
        path.assign(candidate, Poco::Path::PATH_UNIX);
        return path.isAbsolute() && path.getFileName().empty();
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace

char separator(platform::PathStyle style) {
    return style == platform::PathStyle::Windows ? '\\' : '/';
}

std::string join(const std::string& folder, const std::string& name, platform::PathStyle style) {
    return folder + separator(style) + name;
}

std::optional<std::string> normalizeSelectedFolder(const std::string& selected, platform::PathStyle style) {
    const char sep = separator(style);
    std::string candidate = selected;
    if (style == platform::PathStyle::Windows) {
        removeEvery(candidate, "file:///");
        for (char& c : candidate)
            if (c == '/')
                c = sep;
    } else {
        removeEvery(candidate, "file://");
        // An empty box names no folder; without this it would become the root.
        if (candidate.empty())
            return std::nullopt;
    }
    if (candidate.empty() || candidate.back() != sep)
        candidate += sep;

    const bool valid = style == platform::PathStyle::Windows ? isAbsoluteWindowsFolder(candidate)
                                                             : isAbsolutePosixFolder(candidate);
    if (!valid)
        return std::nullopt;
    return candidate;
}

std::string installerLaunchPath(const std::string& joinedPath, platform::PathStyle style) {
    const Poco::Path::Style pocoStyle =
        style == platform::PathStyle::Windows ? Poco::Path::PATH_WINDOWS : Poco::Path::PATH_UNIX;
    // Parsing drops the empty directory name that a folder with a trailing separator leaves.
    Poco::Path path(joinedPath, pocoStyle);
    if (path.getExtension() != "exe")
        path.setExtension("exe");
    return path.toString(pocoStyle);
}

InstallerPaths installerPaths(const std::string& folder, const std::string& installer,
                              platform::PathStyle style) {
    InstallerPaths paths;
    paths.downloaded = join(folder, installer, style);
    paths.launch = installerLaunchPath(paths.downloaded, style);
    return paths;
}

} // namespace pathrules
