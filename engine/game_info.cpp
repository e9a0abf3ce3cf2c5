#include "game_info.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>

#include <string_view>

namespace {

// A name from the manifest that is to become one path component.
std::string plainFileName(const Poco::Dynamic::Var& value, const char* key) {
    std::string name = value.toString();
    if (!isPlainFileName(name))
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
    if (list.isEmpty())
        return;
    if (!list.isVector())
        throw Poco::DataFormatException("manifest value is not an array", "files");
    for (const Poco::Dynamic::Var& element : list.extract<Poco::Dynamic::Array>()) {
        if (!element.isStruct())
            throw Poco::DataFormatException("manifest file is not an object");
        const Poco::DynamicStruct& file = element.extract<Poco::DynamicStruct>();
        std::string url = file["url"].toString();
        std::string name = plainFileName(file["name"], "name");
        const std::int64_t size = file["size"].convert<std::int64_t>();
        files.push_back(std::make_unique<FileInfo>(std::move(name), std::move(url), size, ""));
    }
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    const std::string_view forbidden = "/\\:*?\"<>|";
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || forbidden.find(c) != std::string_view::npos)
            return false;
    }
    return true;
}
