#pragma once

// What a reader of the release's documents may leave behind; a broken one ends the fuzz run.

#include "file_info.h"
#include "path_rules.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

inline void require(bool condition) {
    if (!condition)
        std::abort();
}

// Each name is one path component, and no two name one file on Windows, which tells ASCII
// letters apart regardless of case.
inline void requireDistinctPlainNames(const std::vector<std::unique_ptr<FileInfo>>& files) {
    std::set<std::string> folded;
    for (const auto& file : files) {
        std::string name = file->name();
        require(pathrules::isPlainFileName(name));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        require(folded.insert(name).second);
    }
}

inline bool holdsNoControlOrSpace(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// An http or https address with a host, of which no request line and no Host header carries a
// control character or a space.
inline void requireWebAddress(const std::string& url) {
    require(holdsNoControlOrSpace(url));
    try {
        const Poco::URI uri(url);
        require(uri.getScheme() == "http" || uri.getScheme() == "https");
        require(!uri.getHost().empty() && holdsNoControlOrSpace(uri.getHost()));
        require(holdsNoControlOrSpace(uri.getPathAndQuery()) && holdsNoControlOrSpace(uri.toString()));
    } catch (const Poco::Exception&) {
        require(false);
    }
}
