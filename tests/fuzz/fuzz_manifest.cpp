// The manifest reader on arbitrary JSON.
#include "bootstrap.h"
#include "game_info.h"
#include "release_invariants.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GameInfo game;
    try {
        Poco::JSON::Parser parser;
        game.parse(parseManifest(parser, text));
    } catch (const Poco::Exception&) {
    }
    // Whatever was stored, also before a failure, must be usable as one path component, and the
    // files must be distinct files of sizes that a file can have, none of them the engine's own,
    // each fetched from a web address.
    requireDistinctPlainNames(game.files);
    requireNoEngineFileNames(game.files);
    for (const auto& file : game.files) {
        require(file->size() >= 0);
        requireWebAddress(file->url());
    }
    require(game.gameName() == "unknown" || pathrules::isPlainFileName(game.gameName()));
    require(game.installer().empty() || pathrules::isPlainFileName(game.installer()));
    return 0;
}
