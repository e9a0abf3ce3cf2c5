#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The connection that a document fetch or a lookup of the bootstrap waits on. Closing the window
// cuts it from the GUI thread, so that the exit wait never waits for an answer that is not coming,
// and a fetch that outlasts its deadline is cut the same way, so that the start never does.
class FetchConnection {
public:
    class Lease;

    // One whole fetch: every connection it makes, its redirects included. A fetch still under way
    // at its deadline is cut as the exit cuts it: its socket is shut down and it gets no further
    // lease. One fetch at a time.
    class Fetch {
    public:
        Fetch(FetchConnection& connection, std::chrono::milliseconds limit);
        ~Fetch();
        Fetch(const Fetch&) = delete;
        Fetch& operator=(const Fetch&) = delete;

        // True once the exit has cut the fetches or this one has run past its deadline.
        bool isCut() const;

    private:
        friend class Lease;
        void cutAt(std::chrono::steady_clock::time_point deadline);
        void end();

        FetchConnection& connection;
        std::thread watcher;
    };

    // A socket of the fetch connected to address, which a cut reaches while the lease lives.
    // Throws when the connection fails or the fetch has been cut.
    class Lease {
    public:
        Lease(Fetch& fetch, const Poco::Net::SocketAddress& address);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Poco::Net::StreamSocket& socket() { return plain; }

    private:
        void connect(const Poco::Net::SocketAddress& address);

        Fetch& fetch;
        Poco::Net::StreamSocket plain;
    };

    // Shuts the held socket down and refuses every later lease.
    void cut();

private:
    void hold(const Poco::Net::StreamSocket& socket);
    void letGo();
    // Called with the lock held.
    void shutDownHeld();

    mutable std::mutex mutex;
    std::condition_variable fetchEnded;
    bool wasCut = false;
    bool fetching = false;
    bool overdue = false;
    // A descriptor of the held socket that only hold() and letGo() open and close, under the lock:
    // the fetch's own descriptor may be closed by the library at any moment (a failed request, a
    // failed TLS start), and its number given to another file at once, but this one stays the
    // socket's until the lease lets go. -1 while no socket is held.
    std::intptr_t cutHandle = -1;
};
