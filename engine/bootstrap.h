#pragma once

// Reading the two documents of the bootstrap, apart from the fetches.

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Parser.h>

#include <optional>
#include <string>

// The public-IP echo's answer as the time-zone request may carry it: a literal IPv4 address in
// dotted form or an IPv6 address, without port or zone, once the ASCII white space around it is
// removed; nothing for any other answer.
std::optional<std::string> literalAddress(const std::string& answer);

// The "url" of the first entry of the locations list whose "location" is location; empty when
// no entry matches. Throws a Poco::Exception when the text is not a JSON array, when an entry
// before the match is not an object, or when the matching entry's "url" is missing or is no web
// address (isWebAddress).
std::string findManifestUrl(Poco::JSON::Parser& parser, const std::string& locationsText,
                            const std::string& location);

// The manifest's top-level object. Throws a Poco::Exception when the text is not a JSON object.
Poco::DynamicStruct parseManifest(Poco::JSON::Parser& parser, const std::string& manifestText);
