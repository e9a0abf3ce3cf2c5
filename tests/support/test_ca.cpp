/*
 * Builds a self-signed certificate authority with the openssl command and issues leaf certificates
 * from it. Each certificate kind differs only in the extension text written to a file and passed
 * to the signing step. All keys, requests and certificates are written into the given folder under
 * the CA's or the subject's name.
 */
#include "test_ca.h"

#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>

void runOrThrow(const std::string& commandLine) {
    // Output is discarded, so the failing command line in the message is all that tells what went
    // wrong; any nonzero status throws.
    if (std::system((commandLine + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test set-up failed: " + commandLine);
}

TestCa::TestCa(const std::string& folder, const std::string& name)
    : folder(folder), name(name), certificatePath_(folder + "/" + name + "-ca.pem"),
      keyPath(folder + "/" + name + "-ca.key") {
    // The CA key has no passphrase (-nodes) and the certificate is valid for two days. Names are
    // put inside single quotes in the shell line.
    runOrThrow("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -subj '/CN=" + name + " CA'" +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
               " -keyout '" + keyPath + "' -out '" + certificatePath_ + "'");
}

TestCa::Issued TestCa::issueServer(const std::string& subject,
                                   const std::vector<std::string>& altNames) const {
    std::string names;
    for (const std::string& altName : altNames)
        names += (names.empty() ? "" : ",") + altName;
    return issue(subject, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                              names + "\n");
}

TestCa::Issued TestCa::issueCodeSigning(const std::string& subject) const {
    return issue(subject,
                 "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
}

TestCa::Issued TestCa::issueWithoutExtendedKeyUsage(const std::string& subject) const {
    return issue(subject, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n");
}

// The files are named after the subject, so issuing the same subject twice overwrites the earlier
// key and certificate.
TestCa::Issued TestCa::issue(const std::string& subject, const std::string& extensions) const {
    const std::string base = folder + "/" + subject;
    Issued issued{base + ".pem", base + ".key"};
    TempDir::writeFile(base + ".ext", extensions);
    runOrThrow("openssl req -newkey rsa:2048 -nodes -sha256 -subj '/CN=" + subject + "' -keyout '" +
               issued.keyPath + "' -out '" + base + ".csr'");
    // The serial file is shared by every certificate of this CA; -CAcreateserial makes it on the
    // first issue.
    runOrThrow("openssl x509 -req -days 2 -sha256 -in '" + base + ".csr' -CA '" + certificatePath_ +
               "' -CAkey '" + keyPath + "' -CAcreateserial -CAserial '" + folder + "/" + name +
               "-ca.srl' -extfile '" + base + ".ext' -out '" + issued.certificatePath + "'");
    return issued;
}
