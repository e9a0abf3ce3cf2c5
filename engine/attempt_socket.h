#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>

// The connection of one chunk attempt. Its descriptor never blocks; every wait on it (the
// connect, the TLS handshake, the head, the body) is cut into short slices so that a stop is
// seen within moments whatever the server does, and every arrival of bytes is noted, also one
// that completes no TLS record yet. It tells its users that it blocks, so that Poco and the TLS
// layer wait through poll() and so through these slices.
class AttemptSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    // Stops waiting, with a Poco::Net::NetException, once running is clear. The descriptor is
    // made by the connect.
    explicit AttemptSocketImpl(const std::atomic<bool>& running);

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    bool poll(const Poco::Timespan& timeout, int mode) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    bool getBlocking() const override;

    // Whether bytes are waiting to be read, without waiting for any.
    bool readable();

    // When bytes last arrived on the connection (or it was connected).
    Clock::time_point lastArrival() const { return arrival; }

private:
    const std::atomic<bool>& running;
    Clock::time_point arrival;
};
