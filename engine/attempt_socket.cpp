/*
 * Waits on a non-blocking connection in slices of at most 50 ms, so that every wait throws a
 * NetException once running is cleared, and notes when bytes last arrived. The connect,
 * receiveBytes and sendBytes fall back on poll whenever the descriptor is not ready, and
 * getBlocking reports blocking so that Poco and the TLS layer also wait through poll.
 */
#include "attempt_socket.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <algorithm>

namespace {

// Well below the 100 ms within which a stop must take effect.
constexpr std::chrono::milliseconds slice(50);

} // namespace

AttemptSocketImpl::AttemptSocketImpl(const std::atomic<bool>& running)
    : running(running), arrival(Clock::now()) {}

void AttemptSocketImpl::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) {
    connectNB(address);
    if (!poll(timeout, SELECT_WRITE | SELECT_ERROR))
        throw Poco::TimeoutException("connect timed out", address.toString());
    const int failure = socketError();
    if (failure != 0)
        error(failure, address.toString());
    // Being connected counts as an arrival, so silence is measured from here rather than from
    // construction.
    arrival = Clock::now();
}

bool AttemptSocketImpl::poll(const Poco::Timespan& timeout, int mode) {
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
        if (!running)
            throw Poco::Net::NetException("the transfer was stopped");
        // Example: with 120 ms left the waits are 50, 50, then 20 ms; after the 20 ms wait left
        // (20) is not above wait (20), so it returns false.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const auto wait =
            std::max(std::chrono::microseconds(0), std::min<std::chrono::microseconds>(left, slice));
        if (Poco::Net::StreamSocketImpl::poll(Poco::Timespan(wait.count()), mode)) {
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
        // A negative count is taken as not ready yet: poll waits up to the receive time-out, and
        // the receive is tried again.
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

bool AttemptSocketImpl::getBlocking() const {
    return true;
}
