// The check that a chunk attempt makes of an answer's head before it writes a byte, called on
// arbitrary heads. The input is a line "first last" (decimal), then the head as a server sends it.
// A head that is taken must answer that range and no other, say 206, name one range and give no
// length but the range's.
#include "transfer/range_answer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

const char* const spaces = " \t\r\n\v\f";

// The status as the head's first line gives it, read as Poco reads it: the second word.
std::string statusWord(const std::string& head) {
    std::size_t at = head.find_first_not_of(spaces);
    at = head.find_first_of(spaces, at);
    at = head.find_first_not_of(spaces, at);
    if (at == std::string::npos)
        return {};
    return head.substr(at, head.find_first_of(spaces, at) - at);
}

std::string withoutLeadingZeros(const std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos)
        return 0;
    std::istringstream range(input.substr(0, lineEnd));
    std::int64_t first = 0;
    std::int64_t last = 0;
    // The attempts ask only for ranges within a file, which ends before the largest offset.
    if (!(range >> first >> last) || first < 0 || first > last ||
        last == std::numeric_limits<std::int64_t>::max())
        return 0;

    const std::string text = input.substr(lineEnd + 1);
    Poco::Net::HTTPResponse head;
    std::istringstream in(text);
    try {
        head.read(in);
    } catch (const Poco::Exception&) {
        return 0;
    }
    if (!answersRange(head, first, last))
        return 0;

    require(!answersRange(head, first, last + 1));
    require(first == 0 || !answersRange(head, first - 1, last));
    require(first == last || !answersRange(head, first + 1, last));

    require(statusWord(text) == "206");
    int ranges = 0;
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, "Content-Range") == 0)
            ++ranges;
        if (Poco::icompare(name, "Content-Length") == 0) {
            require(!head.getChunkedTransferEncoding());
            require(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
            require(withoutLeadingZeros(value) == std::to_string(last - first + 1));
        }
    }
    require(ranges == 1);
    return 0;
}
