#include "bootstrap.h"

#include "ferrymark.h"
#include "game_info.h"
#include "web_address.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <map>

namespace {

const char* const defaultLocation = "USA";

// The first part of a time-zone name decides the region; anything else gives defaultLocation.
const std::map<std::string, std::string> locationByContinent = {
    {"Africa", "EU"},    {"America", "USA"},  {"Antarctica", "EU"}, {"Arctic", "EU"}, {"Asia", "EU"},
    {"Atlantic", "USA"}, {"Australia", "EU"}, {"Europe", "EU"},     {"Indian", "EU"}, {"Pacific", "EU"},
};

} // namespace

std::optional<std::string> literalAddress(const std::string& answer) {
    const std::string text = Poco::trim(answer);
    // Digits, dots and colons alone: a zone ("fe80::1%eth0") names an interface of this machine,
    // not the caller's address.
    if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
        return std::nullopt;
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(text, address))
        return std::nullopt;
    // The library also reads the short and octal forms of IPv4 ("127.1", "010.0.0.1"); only the
    // plain dotted form is taken. Its own text of some IPv6 addresses is wrong ("::ff2" becomes
    // "::"), so the answer's text is used.
    if (address.family() == Poco::Net::IPAddress::IPv4 && address.toString() != text)
        return std::nullopt;
    return text;
}

std::string findManifestUrl(Poco::JSON::Parser& parser, const std::string& locationsText,
                            const std::string& location) {
    const Poco::Dynamic::Var parsed = parser.parse(locationsText);
    if (parsed.type() != typeid(Poco::JSON::Array::Ptr))
        throw Poco::DataFormatException("the locations list is not an array");
    for (const Poco::Dynamic::Var& entry :
         Poco::JSON::Array::makeArray(parsed.extract<Poco::JSON::Array::Ptr>())) {
        const Poco::DynamicStruct& fields = entry.extract<Poco::DynamicStruct>();
        const auto code = fields.find("location");
        if (code == fields.end() || code->second.isEmpty() || code->second.toString() != location)
            continue;
        std::string url = fields["url"].toString();
        if (!isWebAddress(url))
            throw Poco::DataFormatException("the locations list names no web address for the region");
        return url;
    }
    return {};
}

Poco::DynamicStruct parseManifest(Poco::JSON::Parser& parser, const std::string& manifestText) {
    const Poco::Dynamic::Var parsed = parser.parse(manifestText);
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr))
        throw Poco::DataFormatException("the manifest is not an object");
    return Poco::JSON::Object::makeStruct(parsed.extract<Poco::JSON::Object::Ptr>());
}

Poco::Void Ferrymark::initializeSessionImpl(const Poco::Void&) {
    try {
        setProgressState(StateWord::Initializing);
        running = true;
        postReport("Initializing...");
        const std::string location = detectLocation();
        Poco::JSON::Parser parser;
        const std::string manifestUrl =
            findManifestUrl(parser, fetchUrl(settings.locationsUrl, true), location);
        postReport("Getting installer data...");
        const std::string manifestText = fetchUrl(manifestUrl, true);
        parser.reset();
        GameInfo game;
        game.parse(parseManifest(parser, manifestText));
        // The preparation ends the bootstrap's hold on running before it publishes the final state.
        prepareDownload(game);
    } catch (...) {
        postReport("Initialization failed!");
        running = false;
    }
    return {};
}

std::string Ferrymark::detectLocation() const {
    const std::optional<std::string> address = literalAddress(fetchUrl(settings.publicIpUrl, false));
    if (!address)
        return defaultLocation;
    const std::string zone = fetchUrl(Poco::format(settings.timeZoneUrlTemplate, *address), false);
    if (zone.empty())
        return defaultLocation;
    const Poco::StringTokenizer pieces(zone, "/");
    const auto found = locationByContinent.find(pieces[0]);
    return found != locationByContinent.end() ? found->second : defaultLocation;
}
