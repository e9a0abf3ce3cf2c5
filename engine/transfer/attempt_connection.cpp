// An attempt's socket that waits in short slices and notes every arrival, and the session over it.

#include "transfer/attempt_connection.h"

#include "client_connection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <algorithm>

namespace {

// Well below the 100 ms within which a stop must take effect.
constexpr std::chrono::milliseconds slice(50);

} // namespace

// The socket under the session. It tells its users that it blocks, so that Poco and the TLS layer
// wait through poll() and so through the slices.
class AttemptSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    using Clock = AttemptConnection::Clock;

    // Stops waiting, with a Poco::Net::NetException, once running is clear. The descriptor is
    // made by the connect.
    explicit AttemptSocketImpl(const std::atomic<bool>& running) : running(running), arrival(Clock::now()) {}

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    bool poll(const Poco::Timespan& timeout, int mode) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    bool getBlocking() const override { return true; }

    bool readable();
    Clock::time_point lastArrival() const { return arrival; }

private:
    const std::atomic<bool>& running;
    Clock::time_point arrival;
};

void AttemptSocketImpl::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) {
    connectNB(address);
    if (!poll(timeout, SELECT_WRITE | SELECT_ERROR))
        throw Poco::TimeoutException("connect timed out", address.toString());
    const int failure = socketError();
    if (failure != 0)
        error(failure, address.toString());
    arrival = Clock::now();
}

bool AttemptSocketImpl::poll(const Poco::Timespan& timeout, int mode) {
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
        if (!running)
            throw Poco::Net::NetException("the transfer was stopped");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const auto wait =
            std::max(std::chrono::microseconds(0), std::min<std::chrono::microseconds>(left, slice));
        if (Poco::Net::StreamSocketImpl::poll(asTimespan(wait), mode)) {
            if (mode & SELECT_READ)
                arrival = Clock::now();
            return true;
        }
        if (left <= wait)
            return false;
    }
}

bool AttemptSocketImpl::readable() {
    if (!Poco::Net::StreamSocketImpl::poll(Poco::Timespan(0), SELECT_READ))
        return false;
    arrival = Clock::now();
    return true;
}

int AttemptSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    for (;;) {
        const int n = Poco::Net::SocketImpl::receiveBytes(buffer, length, flags);
        if (n > 0)
            arrival = Clock::now();
        if (n >= 0)
            return n;
        if (!poll(getReceiveTimeout(), SELECT_READ))
            throw Poco::TimeoutException();
    }
}

// Sends every byte, as a blocking socket would. Not through StreamSocketImpl::sendBytes: that
// loop believes getBlocking() and would take a refused send for a negative count of bytes sent.
int AttemptSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    const char* data = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        const int n = Poco::Net::SocketImpl::sendBytes(data + sent, length - sent, flags);
        if (n >= 0)
            sent += n;
        else if (!poll(getSendTimeout(), SELECT_WRITE))
            throw Poco::TimeoutException();
    }
    return sent;
}

AttemptConnection::AttemptConnection(const Poco::URI& uri, const std::atomic<bool>& running,
                                     const TlsClient& tls) {
    const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
    connection = new AttemptSocketImpl(running);
    // The socket owns the implementation; the session's sockets keep it while the session lives.
    Poco::Net::StreamSocket plain(connection);
    const Poco::Timespan timeout = asTimespan(attemptTimeout);
    if (requireWebScheme(uri)) {
        // The handshake then happens with the request's first bytes, waiting in the same slices.
        Poco::Net::SecureStreamSocket secure = tls.overUnconnected(connection, uri.getHost());
        // Made before the connect, which it shares: it refuses a connected socket.
        session = std::make_unique<Poco::Net::HTTPSClientSession>(secure);
        secure.connect(address, timeout);
    } else {
        plain.connect(address, timeout);
        session = std::make_unique<Poco::Net::HTTPClientSession>(plain);
    }
    connection->setReceiveTimeout(timeout);
    connection->setSendTimeout(timeout);
}

void AttemptConnection::setReceiveTimeout(const Poco::Timespan& timeout) {
    connection->setReceiveTimeout(timeout);
}

bool AttemptConnection::readable() {
    return connection->readable();
}

AttemptConnection::Clock::time_point AttemptConnection::lastArrival() const {
    return connection->lastArrival();
}
