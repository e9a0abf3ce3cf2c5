#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Accepts connections on 127.0.0.1 until destroyed and hands each, on a thread of its own, to
// serve; stopping tells the handler to give up. The connection's thread holds the only copy of its
// socket, so that a connection that ends at once (a failed TLS handshake) is released where it was
// used.
class LocalListener {
public:
    using Serve = std::function<void(Poco::Net::StreamSocket& connection, const std::atomic<bool>& stopping)>;

    LocalListener(Poco::Net::ServerSocket socket, Serve serve)
        : listener(std::move(socket)), serve(std::move(serve)), acceptor([this] { acceptLoop(); }) {}
    ~LocalListener() {
        stopping = true;
        acceptor.join();
        for (std::thread& connection : connections)
            connection.join();
    }
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    std::uint16_t port() const { return listener.address().port(); }

private:
    void acceptLoop();

    Poco::Net::ServerSocket listener;
    Serve serve;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> connections;
    std::thread acceptor;
};

// Reads into buffer what has arrived within a moment; 0 when nothing came, -1 when the
// connection is over (or the test is).
int receiveSome(Poco::Net::StreamSocket& socket, char* buffer, int size, const std::atomic<bool>& stopping);

// The request head that the client sends, up to its blank line; empty when the connection ends
// (or the test does) before it is whole.
std::string receiveHead(Poco::Net::StreamSocket& socket, const std::atomic<bool>& stopping);
