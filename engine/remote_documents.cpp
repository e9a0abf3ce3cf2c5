#include "ferrymark.h"

#include "client_connection.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/MemoryStream.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/URI.h>
#include <Poco/Version.h>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/err.h>
#include <openssl/evp.h>
#endif

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>

namespace {

// Both documents are at most this many bytes of ciphertext, and no lookup answer is longer; a
// longer body is refused.
constexpr std::size_t maxAnswerSize = 4096;

// Poco makes a "bf" key even where OpenSSL 3 lacks its legacy provider, and the cipher made from
// that key crashes the process on first use; so OpenSSL is asked for Blowfish first.
void requireBlowfish() {
#if OPENSSL_VERSION_MAJOR >= 3
    EVP_CIPHER* blowfish = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    if (!blowfish) {
        // Nothing queued may outlive the refusal: this pool thread may make TLS calls later.
        ERR_clear_error();
        throw Poco::NotFoundException("OpenSSL provides no Blowfish cipher");
    }
    EVP_CIPHER_free(blowfish);
#endif
}

using ReadBody = std::function<void(std::istream&)>;

// The rest of body when it holds at most limit bytes, nothing when it holds more: of an answer
// without end no more than one byte beyond the limit is read.
std::optional<std::string> readAtMost(std::istream& body, std::size_t limit) {
    std::string text(limit + 1, '\0');
    body.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto count = static_cast<std::size_t>(body.gcount());
    if (count > limit)
        return std::nullopt;
    text.resize(count);
    return text;
}

// As many as Poco's stream opener follows.
constexpr int maxRedirects = 10;

bool isRedirect(Poco::Net::HTTPResponse::HTTPStatus status) {
    using Response = Poco::Net::HTTPResponse;
    return status == Response::HTTP_MOVED_PERMANENTLY || status == Response::HTTP_FOUND ||
           status == Response::HTTP_SEE_OTHER || status == Response::HTTP_TEMPORARY_REDIRECT ||
           status == Response::HTTP_PERMANENT_REDIRECT;
}

// An HTTP session over a TLS socket of our own. A server that closes without the TLS goodbye
// ends its body, as in Poco's own HTTPS sessions.
class TlsSession : public Poco::Net::HTTPClientSession {
public:
    explicit TlsSession(const Poco::Net::SecureStreamSocket& socket) : HTTPClientSession(socket) {}

protected:
    int read(char* buffer, std::streamsize length) override {
        try {
            return HTTPClientSession::read(buffer, length);
        } catch (const Poco::Net::SSLConnectionUnexpectedlyClosedException&) {
            return 0;
        }
    }
};

// One GET of uri. A 200 answer's body goes to readBody; a redirect gives its target; any other
// answer, and a connection cut before the body was read to its end, throws.
std::optional<Poco::URI> getOnce(FetchConnection::Fetch& fetch, const TlsClient& tls, const Poco::URI& uri,
                                 const ReadBody& readBody) {
    const bool secure = requireWebScheme(uri);
    FetchConnection::Lease lease(fetch, Poco::Net::SocketAddress(uri.getHost(), uri.getPort()));
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (secure)
        session = std::make_unique<TlsSession>(tls.overConnected(lease.socket(), uri.getHost()));
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(lease.socket());

    const std::string path = uri.getPathAndQuery();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path.empty() ? "/" : path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(uri.getHost(), uri.getPort());
    request.set("User-Agent", Poco::format("poco/%d.%d.%d", (POCO_VERSION >> 24) & 0xFF,
                                           (POCO_VERSION >> 16) & 0xFF, (POCO_VERSION >> 8) & 0xFF));
    request.set("Accept", "*/*");
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    if (isRedirect(response.getStatus())) {
        Poco::URI target(uri);
        target.resolve(response.get("Location"));
        return target;
    }
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::Net::HTTPException(response.getReason(), uri.toString());
    readBody(body);
    // A cut ends the body early without an error.
    if (fetch.isCut())
        throw Poco::Net::NetException("the fetch of " + uri.toString() + " was cut");
    return std::nullopt;
}

void get(FetchConnection::Fetch& fetch, const TlsClient& tls, const std::string& url,
         const ReadBody& readBody) {
    Poco::URI uri(url);
    bool reachedHttps = false;
    for (int redirects = 0; redirects <= maxRedirects; ++redirects) {
        reachedHttps = reachedHttps || uri.getScheme() == "https";
        const std::optional<Poco::URI> target = getOnce(fetch, tls, uri, readBody);
        if (!target)
            return;
        // Over plain HTTP anyone on the line could answer in the verified server's place.
        if (reachedHttps && target->getScheme() != "https")
            throw Poco::Net::HTTPException("a redirect from HTTPS to " + target->getScheme(),
                                           target->toString());
        uri = *target;
    }
    throw Poco::Net::HTTPException("too many redirects", url);
}

} // namespace

std::string Ferrymark::fetchUrl(const std::string& url, bool encrypted) const {
    try {
        FetchConnection::Fetch fetch(fetchConnection, fetchTimeLimit);
        std::optional<std::string> body;
        get(fetch, tlsClient, url, [&](std::istream& in) { body = readAtMost(in, maxAnswerSize); });
        if (!body)
            return {};
        if (!encrypted)
            return *body;
        return decryptData(body->data(), static_cast<std::int64_t>(body->size()));
    } catch (...) {
        return {};
    }
}

std::string Ferrymark::decryptData(const char* data, std::int64_t length) const {
    requireBlowfish();
    Poco::Crypto::CipherKey key("bf", settings.documentPassphrase, "", 2000, "md5");
    Poco::AutoPtr<Poco::Crypto::Cipher> cipher(
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
    Poco::MemoryInputStream ciphertext(data, static_cast<std::streamsize>(length));
    std::ostringstream plaintext;
    cipher->decrypt(ciphertext, plaintext, Poco::Crypto::Cipher::ENC_NONE);
    return plaintext.str();
}
