// The locations list as the bootstrap reads it, from arbitrary text.
#include "bootstrap.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* location : {"EU", "USA"}) {
        try {
            Poco::JSON::Parser parser;
            findManifestUrl(parser, text, location);
        } catch (const Poco::Exception&) {
        }
    }
    return 0;
}
