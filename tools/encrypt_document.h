#pragma once

#include <string>

// Encrypts a document the way the publisher does: Blowfish CBC with the key and vector
// derived from the pass phrase (MD5, no salt, 2000 iterations), PKCS#5 padding, raw bytes.
std::string encryptDocument(const std::string& plaintext, const std::string& passphrase);
