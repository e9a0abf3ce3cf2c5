// The schemes of the engine's connections and the addresses that a document may name.

#include "web_address.h"

#include <Poco/Exception.h>

#include <algorithm>

// Only the two schemes with a non-empty host pass; anything else throws, and isWebAddress turns
// that throw into false.
bool requireWebScheme(const Poco::URI& uri) {
    const bool secure = uri.getScheme() == "https";
    if ((!secure && uri.getScheme() != "http") || uri.getHost().empty())
        throw Poco::UnknownURISchemeException(uri.toString());
    return secure;
}

bool isWebAddress(const std::string& text) {
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Refuses space, DEL and every control byte; bytes from 0x80 up pass here and are left to
        // the URI parse.
        return byte > 0x20 && byte != 0x7f;
    });
    if (!printable)
        return false;
    try {
        requireWebScheme(Poco::URI(text));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}
