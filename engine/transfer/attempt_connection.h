#pragma once

// The connection of one chunk attempt, HTTP or HTTPS, whose every wait sees a stop.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <memory>

class AttemptSocketImpl;
class TlsClient;

// A session over a connection of its own, which nothing else uses. Its descriptor never blocks;
// every wait on it (the connect, the TLS handshake, the head, the body) is cut into short slices
// so that a stop is seen within moments whatever the server does, and every arrival of bytes is
// noted, also one that completes no TLS record yet.
class AttemptConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connected to the URL's host and port, over TLS for "https", with the attempt's time-outs for
    // the connect, each send and each receive. Throws a Poco::Exception when the connection
    // cannot be made or the URL is neither HTTP nor HTTPS, and a Poco::Net::NetException once
    // running is clear, here or in any later wait.
    AttemptConnection(const Poco::URI& uri, const std::atomic<bool>& running, const TlsClient& tls);
    AttemptConnection(const AttemptConnection&) = delete;
    AttemptConnection& operator=(const AttemptConnection&) = delete;

    Poco::Net::HTTPClientSession& http() { return *session; }

    // How long a receive waits for the first byte, from now on.
    void setReceiveTimeout(const Poco::Timespan& timeout);
    // Whether bytes are waiting to be read, without waiting for any.
    bool readable();
    // When bytes last arrived (or the connection was made).
    Clock::time_point lastArrival() const;

private:
    // Owned by the session's sockets.
    AttemptSocketImpl* connection = nullptr;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
};
