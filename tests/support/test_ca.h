#pragma once

#include <string>
#include <vector>

// A certificate authority made at test time with the openssl command, and the certificates
// it issues. Everything lives in the given folder.
class TestCa {
public:
    struct Issued {
        std::string certificatePath;
        std::string keyPath;
    };

    TestCa(const std::string& folder, const std::string& name);

    const std::string& certificatePath() const { return certificatePath_; }

    // A TLS server certificate for the given subject alternative names ("IP:127.0.0.1", "DNS:localhost").
    Issued issueServer(const std::string& name, const std::vector<std::string>& altNames) const;
    // A certificate for signing code (extended key usage codeSigning).
    Issued issueCodeSigning(const std::string& name) const;
    // A certificate for digital signatures that names no extended key usage at all.
    Issued issueWithoutExtendedKeyUsage(const std::string& name) const;

private:
    Issued issue(const std::string& name, const std::string& extensions) const;

    std::string folder;
    std::string name;
    std::string certificatePath_;
    std::string keyPath;
};

// Runs a shell command line of the test set-up; throws when it fails.
void runOrThrow(const std::string& commandLine);
