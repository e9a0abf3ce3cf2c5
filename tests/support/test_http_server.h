#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServer;
}
namespace Poco {
class ThreadPool;
}

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests. A test sets what
// each path answers; every request is recorded.
class TestHttpServer {
public:
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

    struct Request {
        std::string method;
        std::string target; // the request target exactly as sent (absolute or origin form)
        std::string path;
        std::string range;      // the "Range" header, empty when absent
        std::string connection; // the "Connection" header, empty when absent
        std::string host;
    };

    // What a path answers.
    struct Route {
        int status = 200;
        std::string body;
        std::string location; // sent as "Location" when not empty
        int delayMs = 0;      // before the status line
        // Bytes of the body sent before the connection is closed; -1 sends it whole.
        std::int64_t cutAfter = -1;
    };

    // Plain HTTP.
    TestHttpServer();
    // HTTPS with this certificate and key.
    TestHttpServer(const std::string& certificatePath, const std::string& keyPath);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://...", followed by path.
    std::string url(const std::string& path) const;

    void setRoute(const std::string& path, const Route& route);
    void setBody(const std::string& path, const std::string& body, int status = 200);
    // Answers 302 with location.
    void setRedirect(const std::string& path, const std::string& location);
    // Serves content as a static file does: a "Range" request gets 206 with "Content-Range".
    void setFile(const std::string& path, const std::string& content);
    void setHandler(const std::string& path, Handler handler);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    void clearRequests();

    // Answers a request for content the way a static file server does, honouring "Range".
    static void serveRange(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           const std::string& content);

private:
    class Factory;
    void start(std::unique_ptr<Poco::Net::HTTPServer> server);
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    bool https = false;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<Request> log;
};
