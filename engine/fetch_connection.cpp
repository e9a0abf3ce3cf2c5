#include "fetch_connection.h"

#include "client_connection.h"
#include "platform.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

namespace {

// A connection attempt cannot be shut down everywhere, so it is watched in steps this short: the
// exit's cut is seen within one.
constexpr std::chrono::milliseconds connectStep(100);

} // namespace

FetchConnection::Lease::Lease(FetchConnection& connection, const Poco::Net::SocketAddress& address)
    : connection(connection), plain(address.family()) {
    connection.hold(plain);
    try {
        connect(address);
    } catch (...) {
        connection.letGo();
        throw;
    }
}

FetchConnection::Lease::~Lease() {
    connection.letGo();
}

void FetchConnection::Lease::connect(const Poco::Net::SocketAddress& address) {
    plain.connectNB(address);
    const Poco::Timestamp started;
    while (!plain.poll(asTimespan(connectStep),
                       Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
        if (connection.isCut())
            break;
        if (started.isElapsed(asTimespan(fetchConnectTimeout).totalMicroseconds()))
            throw Poco::TimeoutException("no connection to " + address.toString());
    }
    if (connection.isCut())
        throw Poco::Net::NetException("the connection to " + address.toString() + " was cut");
    if (const int error = plain.impl()->socketError())
        throw Poco::Net::NetException("no connection to " + address.toString(), error);
    plain.setBlocking(true);
    plain.setSendTimeout(asTimespan(fetchTransferTimeout));
    plain.setReceiveTimeout(asTimespan(fetchTransferTimeout));
}

void FetchConnection::cut() {
    std::lock_guard<std::mutex> lock(mutex);
    wasCut = true;
    // Not connected yet, the shutdown may do nothing: the connection attempt sees the cut at its
    // next step.
    if (cutHandle != -1)
        platform::shutDownSocket(cutHandle);
}

bool FetchConnection::isCut() const {
    std::lock_guard<std::mutex> lock(mutex);
    return wasCut;
}

void FetchConnection::hold(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wasCut)
        throw Poco::Net::NetException("the fetches were cut");
    cutHandle = platform::copySocket(static_cast<std::intptr_t>(socket.impl()->sockfd()));
    // A fetch that could not be cut could hold the exit for minutes.
    if (cutHandle == -1)
        throw Poco::Net::NetException("no descriptor to cut the fetch through");
}

void FetchConnection::letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    if (cutHandle != -1)
        platform::closeSocketCopy(cutHandle);
    cutHandle = -1;
}
