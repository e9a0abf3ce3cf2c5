#pragma once

#include "file_info.h"

#include <Poco/Dynamic/Struct.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A game release as its manifest describes it.
class GameInfo {
public:
    GameInfo() = default;
    GameInfo(const GameInfo&) = delete;
    GameInfo& operator=(const GameInfo&) = delete;

    std::string gameName() const { return gameName_; }
    std::string installer() const { return installer_; }
    std::int32_t version() const { return version_; }

    void setGameName(const std::string& gameName) { gameName_ = gameName; }
    void setInstaller(const std::string& installer) { installer_ = installer; }
    void setVersion(std::int32_t version) { version_ = version; }

    // Fills the record from the manifest's top-level object and appends one file record per
    // element of "files". Throws a Poco::Exception on a missing key, a value that does not
    // convert, a file url that is no web address (isWebAddress), a name that is not a plain file
    // name or is one that the engine writes in the release's folder, a negative size, or a file
    // list that names one file twice (as Windows tells names apart); what was set before stays set.
    void parse(const Poco::DynamicStruct& manifest);

    std::vector<std::unique_ptr<FileInfo>> files;

protected:
    void resetGame();

private:
    std::string gameName_ = "unknown";
    std::string installer_;
    std::int32_t version_ = 0;
};
