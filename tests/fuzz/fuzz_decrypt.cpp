// The document decryption on arbitrary bytes.
#include "ferrymark.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One engine for the whole run, as in the application.
    static const Ferrymark* const engine = new Ferrymark;
    try {
        const std::string plaintext =
            engine->decryptData(reinterpret_cast<const char*>(data), static_cast<std::int64_t>(size));
        // Padding takes one to eight bytes of a whole number of blocks.
        if (size == 0 || size % 8 != 0 || plaintext.size() >= size || plaintext.size() + 8 < size)
            std::abort();
    } catch (const Poco::Exception&) {
    }
    return 0;
}
