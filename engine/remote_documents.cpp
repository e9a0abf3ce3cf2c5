#include "ferrymark.h"

std::string Ferrymark::fetchUrl(const std::string&, bool) const {
    return {};
}

std::string Ferrymark::decryptData(const char*, std::int64_t) const {
    return {};
}
