// The socket of the bootstrap's fetches, which the exit and each fetch's deadline cut.

#include "fetch_connection.h"

#include "client_connection.h"
#include "platform.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace {

// A connection attempt cannot be shut down everywhere, so it is watched in steps this short: a
// cut is seen within one.
constexpr std::chrono::milliseconds connectStep(100);

} // namespace

FetchConnection::Fetch::Fetch(FetchConnection& connection, std::chrono::milliseconds limit)
    : connection(connection) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard<std::mutex> lock(connection.mutex);
        connection.fetching = true;
        connection.overdue = false;
    }
    try {
        watcher = std::thread([this, deadline] { cutAt(deadline); });
    } catch (...) {
        end();
        throw;
    }
}

FetchConnection::Fetch::~Fetch() {
    end();
    watcher.join();
}

bool FetchConnection::Fetch::isCut() const {
    std::lock_guard<std::mutex> lock(connection.mutex);
    return connection.wasCut || connection.overdue;
}

void FetchConnection::Fetch::cutAt(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(connection.mutex);
    if (connection.fetchEnded.wait_until(lock, deadline, [this] { return !connection.fetching; }))
        return;
    connection.overdue = true;
    connection.shutDownHeld();
}

void FetchConnection::Fetch::end() {
    {
        std::lock_guard<std::mutex> lock(connection.mutex);
        connection.fetching = false;
    }
    connection.fetchEnded.notify_all();
}

FetchConnection::Lease::Lease(Fetch& fetch, const Poco::Net::SocketAddress& address)
    : fetch(fetch), plain(address.family()) {
    fetch.connection.hold(plain);
    try {
        connect(address);
    } catch (...) {
        fetch.connection.letGo();
        throw;
    }
}

FetchConnection::Lease::~Lease() {
    fetch.connection.letGo();
}

void FetchConnection::Lease::connect(const Poco::Net::SocketAddress& address) {
    plain.connectNB(address);
    while (!plain.poll(asTimespan(connectStep),
                       Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
        if (fetch.isCut())
            break;
    }
    if (fetch.isCut())
        throw Poco::Net::NetException("the connection to " + address.toString() + " was cut");
    if (const int error = plain.impl()->socketError())
        throw Poco::Net::NetException("no connection to " + address.toString(), error);
    // The fetch's deadline ends every wait from here on.
    plain.setBlocking(true);
}

void FetchConnection::cut() {
    std::lock_guard<std::mutex> lock(mutex);
    wasCut = true;
    shutDownHeld();
}

void FetchConnection::shutDownHeld() {
    // Not connected yet, the shutdown may do nothing: the connection attempt sees the cut at its
    // next step.
    if (cutHandle != -1)
        platform::shutDownSocket(cutHandle);
}

void FetchConnection::hold(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wasCut || overdue)
        throw Poco::Net::NetException("the fetch was cut");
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
