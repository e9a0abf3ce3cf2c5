#include "ferrymark.h"

Poco::Void Ferrymark::initializeSessionImpl(const Poco::Void&) {
    return {};
}

std::string Ferrymark::detectLocation() const {
    return "USA";
}
