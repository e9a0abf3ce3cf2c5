#include "path_rules.h"

#include <Poco/Path.h>

namespace pathrules {

char separator(platform::PathStyle style) {
    return style == platform::PathStyle::Windows ? '\\' : '/';
}

std::string join(const std::string& folder, const std::string& name, platform::PathStyle style) {
    return folder + separator(style) + name;
}

std::optional<std::string> normalizeSelectedFolder(const std::string&, platform::PathStyle) {
    return std::nullopt;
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

} // namespace pathrules
