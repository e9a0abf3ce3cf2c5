// The answer check: the status, the one Content-Range and the Content-Length of a head.

#include "transfer/range_answer.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <sstream>
#include <string>

namespace {

// A byte offset or length written as decimal digits only: no sign, no space, no overflow.
bool parseCount(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Poco::Int64 parsed = 0;
    if (!Poco::NumberParser::tryParse64(text, parsed))
        return false;
    value = parsed;
    return true;
}

// "bytes first-last/size" (or "/*") for exactly these first and last offsets.
bool namesRange(const std::string& value, std::int64_t first, std::int64_t last) {
    const std::string unit = "bytes ";
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (!Poco::startsWith(value, unit) || dash == std::string::npos || slash == std::string::npos ||
        dash > slash)
        return false;
    std::int64_t namedFirst = 0;
    std::int64_t namedLast = 0;
    std::int64_t size = 0;
    const std::string sizeText = value.substr(slash + 1);
    return parseCount(value.substr(unit.size(), dash - unit.size()), namedFirst) &&
           parseCount(value.substr(dash + 1, slash - dash - 1), namedLast) && namedFirst == first &&
           namedLast == last && (sizeText == "*" || (parseCount(sizeText, size) && size > last));
}

// Whether the status is 206. Read from the head as Poco writes it out: a status that Poco's
// enumeration does not name (a server may send any three digits) is no valid value of that type,
// so getStatus() cannot be trusted with it.
bool isPartialContent(const Poco::Net::HTTPResponse& head) {
    std::ostringstream written;
    head.write(written);
    const std::string text = written.str();
    const std::string statusLine = text.substr(0, text.find('\r'));
    const std::size_t code = statusLine.find(' ');
    return code != std::string::npos && statusLine.compare(code, 5, " 206 ") == 0;
}

} // namespace

bool answersRange(const Poco::Net::HTTPResponse& head, std::int64_t first, std::int64_t last) {
    if (!isPartialContent(head))
        return false;
    const bool chunked = head.getChunkedTransferEncoding();
    int ranges = 0;
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0) {
            std::int64_t length = 0;
            if (chunked || !parseCount(value, length) || length != last - first + 1)
                return false;
        } else if (Poco::icompare(name, "Content-Range") == 0) {
            if (!namesRange(value, first, last))
                return false;
            ++ranges;
        }
    }
    return ranges == 1;
}
