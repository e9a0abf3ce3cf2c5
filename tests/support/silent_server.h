#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A server on 127.0.0.1 that accepts every connection and never sends a byte, as a service that
// hangs does; over HTTPS it hangs in the TLS handshake.
class SilentServer {
public:
    SilentServer() : listener(Poco::Net::SocketAddress("127.0.0.1", 0)), acceptor([this] { acceptAll(); }) {}
    ~SilentServer() {
        stopping = true;
        acceptor.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return listener.address().port(); }
    // "<scheme>://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Waits until a client has connected; false on time-out.
    bool waitForConnection(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return accepted.wait_for(lock, timeout, [this] { return !connections.empty(); });
    }

private:
    void acceptAll() {
        while (!stopping) {
            if (!listener.poll(Poco::Timespan(0, 20 * 1000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket connection = listener.acceptConnection();
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(connection);
            accepted.notify_all();
        }
    }

    Poco::Net::ServerSocket listener;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable accepted;
    std::vector<Poco::Net::StreamSocket> connections;
    std::thread acceptor;
};

// A listener whose queue is full and which accepts nothing, so that a connection to it hangs
// before it is made, as one to a host that drops every packet.
class FullListener {
public:
    FullListener() : listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0), filler(listener.address()) {}

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(listener.address().port()) + path;
    }

private:
    Poco::Net::ServerSocket listener;
    Poco::Net::StreamSocket filler;
};
