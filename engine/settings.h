#pragma once

#include <string>

// The engine's four settings. Each has a built-in default set at build time; a deployment
// overrides it through an environment variable (an empty variable counts as unset).
struct Settings {
    std::string locationsUrl;        // FERRYMARK_LOCATIONS_URL
    std::string publicIpUrl;         // FERRYMARK_PUBLIC_IP_URL
    std::string timeZoneUrlTemplate; // FERRYMARK_TIMEZONE_URL_TEMPLATE, one "%s" for the address
    std::string documentPassphrase;  // FERRYMARK_DOCUMENT_PASSPHRASE, never logged or shown

    static Settings fromEnvironment();
};
