// The manifest reader on arbitrary JSON.
#include "bootstrap.h"
#include "game_info.h"
#include "path_rules.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GameInfo game;
    try {
        Poco::JSON::Parser parser;
        game.parse(parseManifest(parser, text));
    } catch (const Poco::Exception&) {
    }
    // Whatever was stored must be usable as one path component.
    for (const auto& file : game.files)
        if (!pathrules::isPlainFileName(file->name()))
            std::abort();
    if (game.gameName() != "unknown" && !pathrules::isPlainFileName(game.gameName()))
        std::abort();
    if (!game.installer().empty() && !pathrules::isPlainFileName(game.installer()))
        std::abort();
    return 0;
}
