#pragma once

// Whether the head of a ranged answer answers the range that was asked for: a pure function of
// the head, held against the range before a byte of the body is written.

#include <Poco/Net/HTTPResponse.h>

#include <cstdint>

// True only for status 206 with one Content-Range for exactly first to last ("bytes
// first-last/size", or "/*"), and a Content-Length, where given, of that length; a chunked body
// carries no length beside it. Anything else would let the server decide where its bytes go and
// how many.
bool answersRange(const Poco::Net::HTTPResponse& head, std::int64_t first, std::int64_t last);
