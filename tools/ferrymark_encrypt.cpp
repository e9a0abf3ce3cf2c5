// Encrypts a document for the content server the way the publisher does, for sample releases.
//
//   ferrymark_encrypt PLAINTEXT_FILE CIPHERTEXT_FILE
//
// The pass phrase comes from FERRYMARK_DOCUMENT_PASSPHRASE, the variable the application reads,
// so that it never shows on a command line.
#include "encrypt_document.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// The application refuses a document that is longer.
constexpr std::size_t maxCiphertextSize = 4096;

int fail(const std::string& message) {
    std::cerr << "ferrymark_encrypt: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3)
        return fail("usage: ferrymark_encrypt PLAINTEXT_FILE CIPHERTEXT_FILE");
    const char* passphrase = std::getenv("FERRYMARK_DOCUMENT_PASSPHRASE");
    if (!passphrase || !*passphrase)
        return fail("FERRYMARK_DOCUMENT_PASSPHRASE is not set");

    std::ifstream input(argv[1], std::ios::binary);
    if (!input)
        return fail(std::string("cannot read ") + argv[1]);
    const std::string plaintext((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());

    const std::string ciphertext = encryptDocument(plaintext, passphrase);
    if (ciphertext.size() > maxCiphertextSize)
        return fail(std::string(argv[1]) + " encrypts to " + std::to_string(ciphertext.size()) +
                    " bytes, more than the 4096 that the application accepts");

    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output.write(ciphertext.data(), static_cast<std::streamsize>(ciphertext.size()));
    output.close();
    if (!output)
        return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
