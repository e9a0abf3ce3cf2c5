#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <mutex>
#include <optional>

// The connection that a document fetch or a lookup of the bootstrap waits on. Closing the window
// cuts it from the GUI thread, so that the exit wait never waits for an answer that is not coming.
class FetchConnection {
public:
    // A socket connected to address and held where cut() reaches it while the lease lives.
    // Whatever may close the socket (a TLS layer, a session over it) must be made before the
    // lease, so that it outlives it. Throws when the connection fails or has been cut.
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
    std::optional<Poco::Net::StreamSocket> held;
};
