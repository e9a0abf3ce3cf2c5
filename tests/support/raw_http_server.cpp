/*
 * Runs a loopback HTTP server whose acceptor thread hands each connection to its own serve thread.
 * serve reads up to the blank line, logs the head under the mutex, lets the test's answer write
 * raw bytes, then half-closes and waits for the client. The stopping flag, polled in 20 ms slices
 * by every loop, lets the destructor end all threads.
 */
#include "raw_http_server.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <memory>

namespace {

const Poco::Timespan pollSlice(20 * 1000);

} // namespace

RawHttpServer::RawHttpServer(Answer answer)
    : answer(std::move(answer)), listener(Poco::Net::SocketAddress("127.0.0.1", 0)),
      acceptor([this] { acceptLoop(); }) {}

// Stopping first lets each poll loop end within one slice. The acceptor is joined before the
// connections, so the vector no longer grows while it is walked.
RawHttpServer::~RawHttpServer() {
    stopping = true;
    acceptor.join();
    // No thread adds connections any more.
    for (std::thread& connection : connections)
        connection.join();
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener.address().port()) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heads;
}

bool RawHttpServer::send(Poco::Net::StreamSocket& connection, const std::string& bytes) {
    try {
        // An empty string counts as sent without touching the socket; a short write counts as a
        // failure, the same as an exception.
        return bytes.empty() || connection.sendBytes(bytes.data(), static_cast<int>(bytes.size())) ==
                                    static_cast<int>(bytes.size());
    } catch (const Poco::Exception&) {
        return false;
    }
}

void RawHttpServer::holdUntilHungUp(Poco::Net::StreamSocket& connection) const {
    char buffer[4096];
    try {
        while (!stopping) {
            // Whatever the client sends is read and dropped; only a read of zero or less, meaning
            // the peer closed, ends the wait.
            if (connection.poll(pollSlice, Poco::Net::Socket::SELECT_READ) &&
                connection.receiveBytes(buffer, sizeof buffer) <= 0)
                return;
        }
    } catch (const Poco::Exception&) {
    }
}

void RawHttpServer::acceptLoop() {
    while (!stopping) {
        try {
            if (!listener.poll(pollSlice, Poco::Net::Socket::SELECT_READ))
                continue;
            // The connection's thread holds the one copy of it: Poco counts the copies where the
            // thread checks cannot see, so a copy dropped on another thread would look like a race.
            auto connection = std::make_unique<Poco::Net::StreamSocket>(listener.acceptConnection());
            // The lock guards connections against requests() and any other user of the mutex on
            // this thread; the destructor reads the vector only after this thread is joined.
            std::lock_guard<std::mutex> lock(mutex);
            connections.emplace_back([this, connection = std::move(connection)] { serve(*connection); });
        } catch (const Poco::Exception&) {
        }
    }
}

void RawHttpServer::serve(Poco::Net::StreamSocket& connection) {
    std::string head;
    char buffer[4096];
    try {
        // Reads until the blank line arrives, the client closes, or the server stops.
        while (head.find("\r\n\r\n") == std::string::npos && !stopping) {
            if (!connection.poll(pollSlice, Poco::Net::Socket::SELECT_READ))
                continue;
            const int n = connection.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Stopped before a whole head came: there is nothing to answer.
        if (head.find("\r\n\r\n") == std::string::npos)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(head);
        }
        // The answer runs on this connection's thread and gets the head as received, including any
        // bytes that came after the blank line.
        answer(*this, connection, head);
        // Closing only the sending side ends the client's read, while holdUntilHungUp keeps the
        // socket open so that the client closes first. If the answer throws, this is skipped and
        // the thread returns.
        connection.shutdownSend();
    } catch (const Poco::Exception&) {
        return;
    }
    holdUntilHungUp(connection);
}
