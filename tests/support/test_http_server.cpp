/*
 * Runs a Poco HTTP or HTTPS server on a loopback port that maps each request path to a handler a
 * test installs. Every request goes through Factory to handle(), which logs the method, URI, path,
 * Range, Connection and host, then runs the path's handler or answers 404. The mutex guards both
 * the route table and the log, so tests may change routes and read requests while the server's
 * pool threads serve. Routes can send a fixed body, a redirect, a body cut short after a delay, or
 * a file with single byte-range support.
 */
#include "test_http_server.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>

namespace {

// Adapts a std::function to Poco's handler interface; one is made for each request.
class CallbackHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit CallbackHandler(
        std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)> callback)
        : callback(std::move(callback)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        callback(request, response);
    }

private:
    std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)> callback;
};

// Keep-alive is off, so every request comes on a connection of its own.
Poco::Net::HTTPServerParams::Ptr serverParams() {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    params->setMaxThreads(32);
    params->setMaxQueued(64);
    return params;
}

const Poco::Net::SocketAddress loopback("127.0.0.1", 0);

} // namespace

class TestHttpServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(TestHttpServer& owner) : owner(owner) {}

    // Each handler only forwards to owner.handle, so the route lookup happens per request, under
    // the owner's mutex.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new CallbackHandler(
            [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
                owner.handle(request, response);
            });
    }

private:
    TestHttpServer& owner;
};

// The pool starts with 2 threads and grows to 32, matching the server's thread limit.
TestHttpServer::TestHttpServer() : pool(std::make_unique<Poco::ThreadPool>(2, 32)) {
    Poco::Net::ServerSocket socket(loopback);
    start(std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool, socket, serverParams()));
}

TestHttpServer::TestHttpServer(const std::string& certificatePath, const std::string& keyPath)
    : https(true), pool(std::make_unique<Poco::ThreadPool>(2, 32)) {
    // VERIFY_NONE means the server does not ask the client for a certificate.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::SERVER_USE, keyPath, certificatePath, "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket socket(loopback, 64, context);
    start(std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool, socket, serverParams()));
}

// Used by both constructors once the socket is built; the server is stored before it starts.
void TestHttpServer::start(std::unique_ptr<Poco::Net::HTTPServer> newServer) {
    server = std::move(newServer);
    server->start();
}

TestHttpServer::~TestHttpServer() {
    // Stops the server, aborting connections still open, then waits for every pool thread, so no
    // handler still refers to this object once the members are destroyed.
    server->stopAll(true);
    pool->joinAll();
}

std::uint16_t TestHttpServer::port() const {
    return server->port();
}

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void TestHttpServer::setRoute(const std::string& path, const Route& route) {
    // The route is copied into the handler, so changing the caller's Route afterwards does not
    // change what is served.
    setHandler(path, [route](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        if (route.delayMs > 0)
            Poco::Thread::sleep(route.delayMs);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(route.status));
        if (!route.location.empty())
            response.set("Location", route.location);
        // Content-Length always announces the whole body, even when cutAfter shortens what is
        // written: a body of 10 bytes with cutAfter 4 announces 10 and sends 4, so the client sees
        // the body end early.
        response.setContentLength(static_cast<std::streamsize>(route.body.size()));
        std::ostream& out = response.send();
        const std::size_t length =
            route.cutAfter < 0 ? route.body.size()
                               : std::min(route.body.size(), static_cast<std::size_t>(route.cutAfter));
        out.write(route.body.data(), static_cast<std::streamsize>(length));
        out.flush();
    });
}

void TestHttpServer::setBody(const std::string& path, const std::string& body, int status) {
    Route route;
    route.status = status;
    route.body = body;
    setRoute(path, route);
}

void TestHttpServer::setRedirect(const std::string& path, const std::string& location) {
    Route route;
    route.status = 302;
    route.location = location;
    setRoute(path, route);
}

void TestHttpServer::setFile(const std::string& path, const std::string& content) {
    setHandler(path,
               [content](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
                   serveRange(request, response, content);
               });
}

void TestHttpServer::serveRange(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response, const std::string& content) {
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    std::int64_t first = 0;
    std::int64_t last = size - 1;
    const std::string range = request.get("Range", "");
    const bool ranged = Poco::startsWith(range, std::string("bytes="));
    if (ranged) {
        const std::string spec = range.substr(6);
        const std::size_t dash = spec.find('-');
        first = Poco::NumberParser::parse64(spec.substr(0, dash));
        if (dash + 1 < spec.size())
            last = std::min(last, Poco::NumberParser::parse64(spec.substr(dash + 1)));
        if (first >= size || first > last) {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.set("Content-Range", "bytes */" + std::to_string(size));
            response.setContentLength(0);
            response.send();
            return;
        }
        response.setStatus(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
    }
    // Empty content without a range would give last as -1, so the length is forced to 0 rather
    // than computed.
    const std::int64_t length = size == 0 ? 0 : last - first + 1;
    response.setContentLength64(length);
    std::ostream& out = response.send();
    out.write(content.data() + first, static_cast<std::streamsize>(length));
    out.flush();
}

// Setting a path again replaces its earlier handler.
void TestHttpServer::setHandler(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handlers[path] = std::move(handler);
}

// The lookup uses the path without its query, while the log keeps the full URI as well.
void TestHttpServer::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    Request recorded{request.getMethod(),
                     request.getURI(),
                     Poco::URI(request.getURI()).getPath(),
                     request.get("Range", ""),
                     request.get("Connection", ""),
                     request.getHost()};
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each request is logged before dispatch, so unknown paths show up in requests() too.
        log.push_back(recorded);
        const auto found = handlers.find(recorded.path);
        if (found != handlers.end())
            handler = found->second;
    }
    // The handler was copied under the lock and runs outside it, so a slow handler does not hold
    // up other requests or calls to setHandler.
    if (handler) {
        handler(request, response);
        return;
    }
    response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    // 9 is the length of "not found".
    response.setContentLength(9);
    response.send() << "not found";
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

// Filters on the path without its query, in arrival order.
std::vector<TestHttpServer::Request> TestHttpServer::requests(const std::string& path) const {
    std::vector<Request> result;
    for (const Request& request : requests())
        if (request.path == path)
            result.push_back(request);
    return result;
}

void TestHttpServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}
