#include "ferrymark.h"

#include <Poco/Buffer.h>
#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <Poco/URIStreamOpener.h>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/err.h>
#include <openssl/evp.h>
#endif

#include <istream>
#include <memory>
#include <sstream>

namespace {

// Both documents are at most this many bytes of ciphertext; a longer body is refused.
constexpr std::size_t maxDocumentSize = 4096;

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

} // namespace

std::string Ferrymark::fetchUrl(const std::string& url, bool encrypted) const {
    std::string result;
    try {
        // The URI form of open: the text form would take an address without a scheme for a local path.
        std::unique_ptr<std::istream> body(Poco::URIStreamOpener::defaultOpener().open(Poco::URI(url)));
        if (!encrypted) {
            Poco::StreamCopier::copyToString(*body, result);
            return result;
        }
        Poco::Buffer<char> buffer(maxDocumentSize);
        Poco::MemoryOutputStream document(buffer.begin(), static_cast<std::streamsize>(buffer.size()));
        Poco::StreamCopier::copyStream(*body, document);
        // A body that does not fit leaves the memory stream failed.
        if (!document)
            return {};
        result = decryptData(buffer.begin(), document.charsWritten());
        return result;
    } catch (const Poco::Exception&) {
        return {};
    } catch (...) {
        return result;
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
