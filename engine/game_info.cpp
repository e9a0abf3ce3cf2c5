/*
 * Turns a release manifest into a GameInfo, checking each value before it is stored. The game and
 * installer names must be plain file names. Each listed file needs a web-address url, a plain name
 * the engine does not use itself, and a size of zero or more. FileNameSet catches names that
 * Windows would take as one. The first bad value throws, and files appended before it stay in the
 * list.
 */
#include "game_info.h"

#include "path_rules.h"
#include "web_address.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>

namespace {

// A name from the manifest that is to become one path component.
std::string plainFileName(const Poco::Dynamic::Var& value, const char* key) {
    std::string name = value.toString();
    if (!pathrules::isPlainFileName(name))
        throw Poco::DataFormatException("manifest value is not a plain file name", key);
    return name;
}

} // namespace

void GameInfo::resetGame() {
    files.clear();
    gameName_ = "unknown";
    installer_.clear();
}

void GameInfo::parse(const Poco::DynamicStruct& manifest) {
    gameName_ = plainFileName(manifest["name"], "name");
    installer_ = plainFileName(manifest["run"], "run");
    version_ = manifest["version"].convert<std::int32_t>();

    const Poco::Dynamic::Var& list = manifest["files"];
    // A "files" value that holds nothing leaves the list untouched instead of throwing.
    if (list.isEmpty())
        return;
    if (!list.isVector())
        throw Poco::DataFormatException("manifest value is not an array", "files");
    pathrules::FileNameSet names;
    for (const Poco::Dynamic::Var& element : list.extract<Poco::Dynamic::Array>()) {
        if (!element.isStruct())
            throw Poco::DataFormatException("manifest file is not an object");
        const Poco::DynamicStruct& file = element.extract<Poco::DynamicStruct>();
        std::string url = file["url"].toString();
        if (!isWebAddress(url))
            throw Poco::DataFormatException("manifest file url is no web address", url);
        std::string name = plainFileName(file["name"], "name");
        // The engine's own files in the release's folder must not be overwritten by a release file.
        if (pathrules::isEngineFileName(name))
            throw Poco::DataFormatException("manifest file bears a name that the engine writes", name);
        // A size that does not convert to an integer throws here.
        const std::int64_t size = file["size"].convert<std::int64_t>();
        if (size < 0)
            throw Poco::RangeException("manifest file size is negative", name);
        // Names are compared regardless of case, so "Data.pak" after "data.PAK" is refused; the
        // check comes last, so only a file that passed every other test is counted.
        if (!names.insert(name).second)
            throw Poco::DataFormatException("manifest file listed twice", name);
        files.push_back(std::make_unique<FileInfo>(std::move(name), std::move(url), size, ""));
    }
}
