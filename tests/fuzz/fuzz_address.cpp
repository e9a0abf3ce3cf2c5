// The public-IP echo's answer as the bootstrap reads it, from arbitrary bytes.
#include "bootstrap.h"
#include "release_invariants.h"

#include <Poco/Net/IPAddress.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> address = literalAddress(answer);
    if (!address)
        return 0;
    // What the time-zone request carries is an address, and nothing else.
    require(!address->empty() && address->size() <= 45);
    require(address->find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos);
    require(answer.find(*address) != std::string::npos);
    Poco::Net::IPAddress parsed;
    require(Poco::Net::IPAddress::tryParse(*address, parsed));
    require(literalAddress(*address) == address);
    return 0;
}
