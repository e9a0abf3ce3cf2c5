/*
 * Checks platform::verifyCodeSignature against PE images that testpe writes and signs. Two TestCa
 * instances in a temporary folder issue the signers, and only the publisher's certificate is named
 * in SSL_CERT_FILE for each test. Every parameter case builds one setup.exe through the fixture
 * and states whether it must verify. The two plain tests change SSL_CERT_FILE again inside the
 * test, to take the variable away or to point it at a file that does not exist.
 */
#include "platform.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_pe.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// A publisher's CA that the test trusts, a stranger's CA that it does not, and their leaves.
class CodeSignature : public ::testing::Test {
public:
    // Declared first, since both CAs are created in its folder.
    TempDir dir;
    TestCa publisher{dir.path(), "publisher"};
    TestCa stranger{dir.path(), "stranger"};
    // Built after publisher, whose certificate path it names.
    ScopedEnv trust{"SSL_CERT_FILE", publisher.certificatePath()};

    // Every call writes the same setup.exe, so a case leaves exactly one file to check.
    std::string signedBy(const TestCa::Issued& signer, testpe::Kind kind = testpe::Kind::Pe32) {
        const std::string path = dir.file("setup.exe");
        testpe::writeSigned(path, signer, kind);
        return path;
    }
};

// A case's name, its expected answer, and the maker that returns the path to check.
struct SignatureCase {
    const char* name;
    bool verified;
    std::function<std::string(CodeSignature&)> make;
};

void PrintTo(const SignatureCase& c, std::ostream* out) {
    *out << c.name;
}

class CodeSignatureCases : public CodeSignature, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(CodeSignatureCases, AnswersVerifiedOnlyForAnIntactFileOfATrustedCodeSigner) {
    const std::string path = GetParam().make(*this);
    EXPECT_EQ(platform::verifyCodeSignature(path), GetParam().verified);
}

// Flips the lowest bit of the byte at the given offset and writes the file back, so the file keeps
// its size and only one bit changes.
std::string flipByte(const std::string& path, std::size_t at) {
    std::string bytes = TempDir::readFile(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    TempDir::writeFile(path, bytes);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CodeSignatureCases,
    ::testing::Values(
        SignatureCase{"SignedPe32", true,
                      [](CodeSignature& t) { return t.signedBy(t.publisher.issueCodeSigning("signer")); }},
        SignatureCase{"SignedPe32Plus", true,
                      [](CodeSignature& t) {
                          return t.signedBy(t.publisher.issueCodeSigning("signer"), testpe::Kind::Pe32Plus);
                      }},
        // The first byte of the code section, which the signed digest covers.
        SignatureCase{"ByteChangedAfterSigning", false,
                      [](CodeSignature& t) {
                          return flipByte(t.signedBy(t.publisher.issueCodeSigning("signer")), 0x200);
                      }},
        SignatureCase{"Unsigned", false,
                      [](CodeSignature& t) {
                          // An image that testpe writes without a signature.
                          TempDir::writeFile(t.dir.file("setup.exe"), testpe::image());
                          return t.dir.file("setup.exe");
                      }},
        SignatureCase{"SignerOfAnUntrustedCa", false,
                      [](CodeSignature& t) { return t.signedBy(t.stranger.issueCodeSigning("signer")); }},
        SignatureCase{
            "SignerWithoutExtendedKeyUsage", false,
            [](CodeSignature& t) { return t.signedBy(t.publisher.issueWithoutExtendedKeyUsage("signer")); }},
        SignatureCase{"SignerForServersOnly", false,
                      [](CodeSignature& t) {
                          // A certificate from the trusted CA issued for servers, not for code
                          // signing.
                          return t.signedBy(t.publisher.issueServer("signer", {"DNS:localhost"}));
                      }},
        SignatureCase{"NoPeAtAll", false,
                      [](CodeSignature& t) {
                          // Opens with the PE magic but holds no image after it.
                          TempDir::writeFile(t.dir.file("setup.exe"), "MZ but nothing after it");
                          return t.dir.file("setup.exe");
                      }},
        SignatureCase{"MissingFile", false, [](CodeSignature& t) { return t.dir.file("setup.exe"); }}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

// Without SSL_CERT_FILE the system's bundle decides, and it does not hold the test's CA.
TEST_F(CodeSignature, TrustsTheSystemBundleWhenNoBundleIsSet) {
    const std::string path = signedBy(publisher.issueCodeSigning("signer"));
    ScopedEnv noBundle("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(platform::verifyCodeSignature(path));
}

TEST_F(CodeSignature, RefusesWhenTheTrustBundleCannotBeRead) {
    const std::string path = signedBy(publisher.issueCodeSigning("signer"));
    // A bundle path in the test folder that nothing creates.
    ScopedEnv missingBundle("SSL_CERT_FILE", dir.file("no-such-bundle.pem"));
    EXPECT_FALSE(platform::verifyCodeSignature(path));
}

} // namespace
