// Reading an accepted body: the bytes that came with the head, then the connection or the
// chunked stream, until the body ends, breaks or stays silent too long.

#include "transfer/body_reader.h"

#include "client_connection.h"
#include "transfer/attempt_connection.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A body that stays silent as long as an attempt waits for each part of its answer has failed.
// Its reads wait far less, so the silence is counted from the connection's last arrival.
constexpr std::chrono::seconds silenceLimit = attemptTimeout;

// Reads up to size bytes of the body: what has arrived, waiting only while nothing has. Sets
// ended when the body ends, breaks or stays silent. Unlike istream::read it keeps the bytes
// that arrived before a failure, so an attempt cut in the middle of a block still counts them.
std::streamsize readBlock(std::streambuf& body, char* data, std::streamsize size, bool& ended) {
    std::streamsize n = 0;
    while (n < size) {
        const std::streamsize available = body.in_avail();
        if (available > 0) {
            n += body.sgetn(data + n, std::min(available, size - n));
            continue;
        }
        if (n > 0)
            break;
        try {
            if (body.sgetc() != std::char_traits<char>::eof())
                continue;
        } catch (const Poco::Exception&) {
        }
        ended = true;
        break;
    }
    return n;
}

} // namespace

BodyReader::BodyReader(AttemptConnection& connection, const Poco::Net::HTTPResponse& head, std::istream& body,
                       std::int64_t wanted, std::chrono::milliseconds wait)
    : connection(connection), stream(body), chunked(head.getChunkedTransferEncoding()), left(wanted) {
    if (chunked)
        return;
    connection.http().drainBuffer(early);
    connection.setReceiveTimeout(asTimespan(wait));
}

bool BodyReader::mayWait() const {
    return chunked && stream.rdbuf()->in_avail() == 0 && !connection.readable();
}

std::size_t BodyReader::read(char* data, std::size_t length) {
    length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), left));
    if (ended() || length == 0)
        return 0;
    std::size_t n = 0;
    if (takenEarly < early.size()) {
        n = std::min(length, early.size() - takenEarly);
        std::memcpy(data, early.begin() + takenEarly, n);
        takenEarly += n;
    } else if (chunked) {
        n = static_cast<std::size_t>(
            readBlock(*stream.rdbuf(), data,
                      static_cast<std::streamsize>(std::min<std::size_t>(length, blockSize)), failed));
    } else {
        n = receive(data, length);
    }
    left -= static_cast<std::int64_t>(n);
    return n;
}

std::size_t BodyReader::receive(char* data, std::size_t length) {
    try {
        const int n = connection.http().socket().receiveBytes(
            data, static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max())));
        // The peer has closed the connection.
        failed = n <= 0;
        return failed ? 0 : static_cast<std::size_t>(n);
    } catch (const Poco::TimeoutException&) {
        failed = AttemptConnection::Clock::now() - connection.lastArrival() >= silenceLimit;
    } catch (const Poco::Exception&) {
        failed = true;
    }
    return 0;
}
