/*
 * Builds the engine's settings, each from its environment variable or else its build-time default.
 */
#include "settings.h"

#include <cstdlib>

namespace {

std::string setting(const char* variable, const char* builtIn) {
    const char* value = std::getenv(variable);
    // An unset variable gives null and an empty one an empty string; both take the built-in value.
    return value && *value ? value : builtIn;
}

} // namespace

Settings Settings::fromEnvironment() {
    return Settings{
        setting("FERRYMARK_LOCATIONS_URL", FERRYMARK_DEFAULT_LOCATIONS_URL),
        setting("FERRYMARK_PUBLIC_IP_URL", FERRYMARK_DEFAULT_PUBLIC_IP_URL),
        setting("FERRYMARK_TIMEZONE_URL_TEMPLATE", FERRYMARK_DEFAULT_TIMEZONE_URL_TEMPLATE),
        setting("FERRYMARK_DOCUMENT_PASSPHRASE", FERRYMARK_DEFAULT_DOCUMENT_PASSPHRASE),
    };
}
