#pragma once

// Reading the body of an accepted answer as its bytes arrive, never more than was asked for.

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>

class AttemptConnection;

// The body of an accepted answer, up to the asked length. Poco's body stream receives at most
// 4 KiB at a time and cannot wait for less than its whole time-out; so the bytes that came with
// the head are taken from the session and the rest is received straight from the connection,
// as much as has arrived, waiting at most a short while each time. A chunked body is read
// through the stream, which decodes it. Silence is measured on the connection, so that the
// pieces of a TLS record that is still incomplete count as activity.
class BodyReader {
public:
    // The unit in which a body is counted: a chunked body is read a block at a time, and an
    // attempt saves its progress after so many blocks.
    static constexpr std::int64_t blockSize = 1024;

    // The body that follows head on connection, whose stream is body; wanted bytes of it at most.
    // Each read of a body that is not chunked waits at most wait.
    BodyReader(AttemptConnection& connection, const Poco::Net::HTTPResponse& head, std::istream& body,
               std::int64_t wanted, std::chrono::milliseconds wait);

    // True once the body has ended, has failed or has given every byte wanted.
    bool ended() const { return left == 0 || failed; }

    // Whether the next read may wait long: a chunked body is read through Poco's stream, which
    // waits for the next bytes as long as the silence limit allows.
    bool mayWait() const;

    // Reads up to length bytes into data; 0 when none came within the wait.
    std::size_t read(char* data, std::size_t length);

private:
    std::size_t receive(char* data, std::size_t length);

    AttemptConnection& connection;
    std::istream& stream;
    const bool chunked;
    std::int64_t left;
    Poco::Buffer<char> early{0};
    std::size_t takenEarly = 0;
    bool failed = false;
};
