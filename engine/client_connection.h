#pragma once

// What every client connection of the engine shares, the bootstrap's fetches and the chunk
// attempts alike: the schemes it may use, its TLS set-up and its time-outs.

#include "web_address.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <mutex>
#include <string>

// The longest that one fetch of the bootstrap may take in all: its connections, heads and bodies,
// redirects included. An answer holds at most 4 KiB, which comes within seconds even over a poor
// mobile link with a few redirects, and a bootstrap that gives up is not tried again before a
// restart; yet the window shows "Initializing..." through up to four such waits, so a start that
// cannot succeed must fail within about two minutes.
inline constexpr std::chrono::seconds fetchDeadline{30};

// A chunk attempt waits this long for its connection, for its request to go out and for each
// part of its answer. Far shorter than a fetch's: a failed attempt is retried at once, and a dead
// server must not hold a file's transfer for minutes before it fails.
inline constexpr std::chrono::seconds attemptTimeout{10};

inline Poco::Timespan asTimespan(std::chrono::microseconds span) {
    return Poco::Timespan(span.count());
}

// The TLS side of the engine's client connections. Strict: a server's certificate must reach a
// trusted root and name the host that was asked for, or the handshake fails with a Poco::Net
// exception.
class TlsClient {
public:
    // The context of every TLS client connection. Made on the first call, not before: it reads
    // the whole trust bundle, which a release served over plain HTTP never needs.
    Poco::Net::Context::Ptr context() const;

    // TLS over a connected socket, for host; the handshake is made before it returns.
    Poco::Net::SecureStreamSocket overConnected(const Poco::Net::StreamSocket& connected,
                                                const std::string& host) const;
    // TLS over a socket that is not connected yet, for host, keeping a reference of its own to
    // the socket; the handshake is made with the first bytes sent, through the socket's own waits.
    Poco::Net::SecureStreamSocket overUnconnected(Poco::Net::StreamSocketImpl* socket,
                                                  const std::string& host) const;

private:
    mutable std::once_flag made;
};
