#pragma once

// Which addresses the engine's connections may reach, and which a document may name.

#include <Poco/URI.h>

#include <string>

// True for an HTTPS URL, false for an HTTP one. Throws Poco::UnknownURISchemeException for any
// other scheme and for a URL without a host: the engine's connections reach nothing else, not
// even where a server's redirect points.
bool requireWebScheme(const Poco::URI& uri);

// True for an absolute http or https URL with a host that holds no control character and no
// space. A request line carries the query of an address as it stands, so an address from a
// document must be one of these.
bool isWebAddress(const std::string& text);
