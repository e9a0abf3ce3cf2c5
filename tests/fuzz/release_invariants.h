#pragma once

// What a reader of the release's documents may leave behind; a broken one ends the fuzz run.

#include "file_info.h"
#include "path_rules.h"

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
