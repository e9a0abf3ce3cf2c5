// The TLS set-up of the engine's client connections.

#include "client_connection.h"

#include "platform.h"

#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocketImpl.h>

#include <openssl/x509.h>

namespace {

// Adds each platform root, DER-encoded, to the context's trust store; one that fails to parse is
// skipped, and the store keeps its own reference, so the parsed copy is freed.
void addSystemRoots(Poco::Net::Context& context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.sslContext());
    for (const std::string& der : platform::systemRootCertificates()) {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
        if (certificate) {
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
    }
}

// Builds the client context with verification depth 9 and the library's default roots loaded as
// well. It then makes that context and a rejecting certificate handler the SSL manager's client
// defaults; no passphrase handler is given, as no private key is loaded.
void initializeTlsClient() {
    // Strict, because in relaxed mode Poco skips the host-name check for a loopback address.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_STRICT,
                               9, true, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    addSystemRoots(*context);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> rejectInvalid =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, rejectInvalid, context);
}

} // namespace

Poco::Net::Context::Ptr TlsClient::context() const {
    // If initializeTlsClient throws, the flag stays unset and the next call tries again;
    // concurrent first calls wait for the one running.
    std::call_once(made, initializeTlsClient);
    return Poco::Net::SSLManager::instance().defaultClientContext();
}

Poco::Net::SecureStreamSocket TlsClient::overConnected(const Poco::Net::StreamSocket& connected,
                                                       const std::string& host) const {
    return Poco::Net::SecureStreamSocket::attach(connected, host, context());
}

Poco::Net::SecureStreamSocket TlsClient::overUnconnected(Poco::Net::StreamSocketImpl* socket,
                                                         const std::string& host) const {
    Poco::Net::SecureStreamSocket secure(
        Poco::Net::StreamSocket(new Poco::Net::SecureStreamSocketImpl(socket, context())));
    // The handshake is deferred, so the peer name set next is in place before the first send,
    // which verifies against it.
    secure.setLazyHandshake(true);
    secure.setPeerHostName(host);
    return secure;
}
