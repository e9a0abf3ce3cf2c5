#include "ferrymark.h"

Poco::Void Ferrymark::downloadFilesImpl(const Poco::Void&) {
    return {};
}
