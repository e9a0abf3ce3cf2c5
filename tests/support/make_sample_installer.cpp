// Writes a small Windows executable for a sample release, signed when a certificate and its
// key are given:
//   make_sample_installer OUTPUT [CERTIFICATE.pem KEY.pem]
// The downloader starts it only when the certificate names the codeSigning extended key usage
// and its CA is in the downloader's trust bundle (SSL_CERT_FILE); tools/make_signed_installer.sh
// makes such a CA and certificate along with the installer.

#include "temp_dir.h"
#include "test_pe.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: " << argv[0] << " OUTPUT [CERTIFICATE.pem KEY.pem]\n";
        return 2;
    }
    try {
        if (argc == 2)
            TempDir::writeFile(argv[1], testpe::image());
        else
            testpe::writeSigned(argv[1], TestCa::Issued{argv[2], argv[3]});
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
