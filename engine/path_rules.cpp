#include "path_rules.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

#include <QChar>

#include <algorithm>
#include <string_view>

namespace pathrules {

namespace {

// Every name that the engine itself writes in a release's folder.
const std::string engineFileNames[] = {
    releaseFolderMark,
    resumeFileName,
    std::string(resumeFileName) + temporarySuffix,
};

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

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Windows opens a device instead of a file of such a name, in every folder, whatever the
// extension; it counts the superscript digits one to three (here in UTF-8) as digits too.
bool isDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    // The spaces that end the stem do not count: "nul .pak" is the device as well.
    stem.erase(stem.find_last_not_of(' ') + 1);
    std::transform(stem.begin(), stem.end(), stem.begin(), asciiLower);
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    if (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)
        return false;
    const std::string number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

bool isUtf8(const std::string& text) {
    Poco::UTF8Encoding utf8;
    for (Poco::TextIterator character(text, utf8), end(text); character != end; ++character)
        if (*character < 0)
            return false;
    return true;
}

// The name's characters, each in its upper case, as Windows compares file names. Qt's simple
// case mapping, not Poco's: Poco takes one other case of a letter for its upper case, which makes
// a combining mark of the Greek small iota and leaves the final sigma in lower case.
std::u32string upperCased(const std::string& name) {
    Poco::UTF8Encoding utf8;
    std::u32string upper;
    for (Poco::TextIterator character(name, utf8), end(name); character != end; ++character)
        upper.push_back(static_cast<char32_t>(QChar::toUpper(static_cast<uint>(*character))));
    return upper;
}

} // namespace

char separator(platform::PathStyle style) {
    return style == platform::PathStyle::Windows ? '\\' : '/';
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ' || !isUtf8(name))
        return false;
    const std::string_view forbidden = "/\\:*?\"<>|";
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || forbidden.find(c) != std::string_view::npos)
            return false;
    }
    return !isDeviceName(name);
}

bool FileNameOrder::operator()(const std::string& a, const std::string& b) const {
    return upperCased(a) < upperCased(b);
}

bool isEngineFileName(const std::string& name) {
    const std::u32string upper = upperCased(name);
    return std::any_of(std::begin(engineFileNames), std::end(engineFileNames),
                       [&](const std::string& engineName) { return upperCased(engineName) == upper; });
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
