/*
 * Accepts loopback connections on one thread and runs each on a thread of its own, plus two
 * helpers that read from a connection while watching the shared stopping flag. Every wait is a 20
 * ms poll, so each loop notices stopping within one slice.
 */
#include "local_listener.h"

#include <Poco/Exception.h>

#include <memory>

void LocalListener::acceptLoop() {
    while (!stopping) {
        try {
            if (!listener.poll(Poco::Timespan(20 * 1000), Poco::Net::Socket::SELECT_READ))
                continue;
            // The connection's thread holds the one copy of it; see RawHttpServer.
            auto connection = std::make_unique<Poco::Net::StreamSocket>(listener.acceptConnection());
            // connections is touched only by this thread until the destructor has joined it, so it
            // needs no lock here.
            connections.emplace_back([this, connection = std::move(connection)] {
                // A client that gives up early breaks the connection under the handler.
                try {
                    serve(*connection, stopping);
                } catch (const Poco::Exception&) {
                }
            });
        } catch (const Poco::Exception&) {
        }
    }
}

// Polls in 20 ms slices until bytes arrive or stopping is set; a read of zero means the peer
// closed, and that, an exception or stopping each give -1.
int receiveSome(Poco::Net::StreamSocket& socket, char* buffer, int size, const std::atomic<bool>& stopping) {
    try {
        while (!stopping) {
            if (socket.poll(Poco::Timespan(20 * 1000), Poco::Net::Socket::SELECT_READ)) {
                const int n = socket.receiveBytes(buffer, size);
                return n > 0 ? n : -1;
            }
        }
    } catch (const Poco::Exception&) {
    }
    return -1;
}

std::string receiveHead(Poco::Net::StreamSocket& socket, const std::atomic<bool>& stopping) {
    std::string head;
    char buffer[4096];
    // Stops once the blank line has arrived; any bytes read past it stay at the end of head.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = receiveSome(socket, buffer, sizeof buffer, stopping);
        if (n < 0)
            return {};
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}
