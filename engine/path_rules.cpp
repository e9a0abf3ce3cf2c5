#include "path_rules.h"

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

std::string installerLaunchPath(const std::string& joinedPath, platform::PathStyle) {
    return joinedPath;
}

} // namespace pathrules
