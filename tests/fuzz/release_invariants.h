#pragma once

// What a reader of the release's documents may leave behind; a broken one ends the fuzz run.

#include "file_info.h"
#include "path_rules.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <QString>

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

// The name as Windows keeps it apart from others: each UTF-16 unit in its upper case.
inline std::u16string windowsKey(const std::string& name) {
    std::u16string key;
    for (const QChar unit : QString::fromUtf8(name.data(), static_cast<int>(name.size())))
        key.push_back(unit.toUpper().unicode());
    return key;
}

// Each name is one path component, and no two name one file on Windows.
inline void requireDistinctPlainNames(const std::vector<std::unique_ptr<FileInfo>>& files) {
    std::set<std::u16string> keys;
    for (const auto& file : files) {
        require(pathrules::isPlainFileName(file->name()));
        require(keys.insert(windowsKey(file->name())).second);
    }
}

// No file of the release is the folder's mark, the resume file or its temporary on Windows.
inline void requireNoEngineFileNames(const std::vector<std::unique_ptr<FileInfo>>& files) {
    const std::string resumeFile = pathrules::resumeFileName;
    for (const auto& file : files) {
        require(!pathrules::isEngineFileName(file->name()));
        require(windowsKey(file->name()) != windowsKey(pathrules::releaseFolderMark));
        require(windowsKey(file->name()) != windowsKey(resumeFile));
        require(windowsKey(file->name()) != windowsKey(resumeFile + pathrules::temporarySuffix));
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
