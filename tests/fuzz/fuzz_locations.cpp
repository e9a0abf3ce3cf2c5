// The locations list as the bootstrap reads it, from arbitrary text.
#include "bootstrap.h"
#include "release_invariants.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* location : {"EU", "USA"}) {
        try {
            Poco::JSON::Parser parser;
            // The manifest's address, when one is taken, is a web address.
            const std::string url = findManifestUrl(parser, text, location);
            if (!url.empty())
                requireWebAddress(url);
        } catch (const Poco::Exception&) {
        }
    }
    return 0;
}
