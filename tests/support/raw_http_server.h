#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A server on 127.0.0.1 that answers every connection byte for byte as a test writes it, for
// answers that no well-behaved server library would send: malformed heads, heads that stop
// halfway, silences. Once the answer is written the server closes its side and waits for the
// client to hang up.
class RawHttpServer {
public:
    // Writes the answer to the connection; given the request head as it came.
    using Answer = std::function<void(RawHttpServer& server, Poco::Net::StreamSocket& connection,
                                      const std::string& requestHead)>;

    explicit RawHttpServer(Answer answer);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url(const std::string& path) const;
    // The request heads received so far, in order.
    std::vector<std::string> requests() const;

    // Sends bytes as they are; false when the client is gone.
    static bool send(Poco::Net::StreamSocket& connection, const std::string& bytes);
    // Returns once the client has hung up, or the server is being destroyed.
    void holdUntilHungUp(Poco::Net::StreamSocket& connection) const;

private:
    void acceptLoop();
    void serve(Poco::Net::StreamSocket& connection);

    Answer answer;
    Poco::Net::ServerSocket listener;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::thread> connections;
    std::thread acceptor;
};
