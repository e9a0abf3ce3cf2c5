/*
 * Derives a Blowfish key from the pass phrase through Poco's crypto layer and encrypts the whole
 * document in one call, first loading OpenSSL 3 providers where needed.
 */
#include "encrypt_document.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/provider.h>
#endif

std::string encryptDocument(const std::string& plaintext, const std::string& passphrase) {
#if OPENSSL_VERSION_MAJOR >= 3
    // Blowfish sits in OpenSSL 3's legacy provider, and loading a provider explicitly stops the
    // default one loading by itself, so both are loaded here, once per process through the static.
    static const bool loaded =
        OSSL_PROVIDER_load(nullptr, "legacy") && OSSL_PROVIDER_load(nullptr, "default");
    (void)loaded;
#endif
    Poco::Crypto::CipherKey key("bf", passphrase, "", 2000, "md5");
    Poco::AutoPtr<Poco::Crypto::Cipher> cipher(
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
    return cipher->encryptString(plaintext, Poco::Crypto::Cipher::ENC_NONE);
}
