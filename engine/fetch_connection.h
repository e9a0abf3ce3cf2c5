#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <mutex>

// The connection that a document fetch or a lookup of the bootstrap waits on. Closing the window
// cuts it from the GUI thread, so that the exit wait never waits for an answer that is not coming.
class FetchConnection {
public:
    // A socket connected to address, which cut() reaches while the lease lives. Throws when the
    // connection fails or has been cut.
    class Lease {
    public:
        Lease(FetchConnection& connection, const Poco::Net::SocketAddress& address);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Poco::Net::StreamSocket& socket() { return plain; }

    private:
        void connect(const Poco::Net::SocketAddress& address);

        FetchConnection& connection;
        Poco::Net::StreamSocket plain;
    };

    // Shuts the held socket down and refuses every later lease.
    void cut();
    bool isCut() const;

private:
    void hold(const Poco::Net::StreamSocket& socket);
    void letGo();

    mutable std::mutex mutex;
    bool wasCut = false;
    // A descriptor of the held socket that only hold() and letGo() open and close, under the lock:
    // the fetch's own descriptor may be closed by the library at any moment (a failed request, a
    // failed TLS start), and its number given to another file at once, but this one stays the
    // socket's until the lease lets go. -1 while no socket is held.
    std::intptr_t cutHandle = -1;
};
