/*
 * Writes a shell script named wine that leaves two record files, and lets a test poll for them.
 * The script's mode decides whether it can run at all; waitForStart and waitForDigest poll until
 * their record exists, clear deletes both for the next run, and digestOf gives the value a digest
 * record is compared with.
 */
#include "wine_stand_in.h"

#include <Poco/Crypto/DigestEngine.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// The record appears whole, by a rename, once it has been written.
std::string recordInto(const std::string& record, const std::string& command) {
    // The braces send the output of every command in the group into one .part file, so the record
    // holds all its lines.
    return "{ " + command + "; } > '" + record + ".part'\n/bin/mv '" + record + ".part' '" + record + "'\n";
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms; a zero timeout checks once without sleeping.
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(path);
}

} // namespace

WineStandIn::WineStandIn(const TempDir& dir, Kind kind)
    : folder_(dir.file("wine-bin")), startRecord(dir.file("wine-started")),
      digestRecord(dir.file("wine-digest")) {
    std::filesystem::create_directories(folder_);
    if (kind == Kind::Missing)
        return;
    // PATH names only this folder, so every other program is named by its full path.
    const std::string path = folder_ + "/wine";
    // The start record reads argument count, each argument, working directory, then the mark; the
    // digest record keeps the first 64 characters of sha256sum's line, the hex without the file
    // name.
    TempDir::writeFile(
        path, "#!/bin/sh\n" +
                  recordInto(startRecord,
                             "printf '%s\\n' \"$#\" \"$@\"; pwd; printf '%s\\n' \"$INSTALLER_TEST_MARK\"") +
                  "/bin/sleep 0.5\n" +
                  recordInto(digestRecord, "/usr/bin/sha256sum \"$1\" | /usr/bin/cut -c1-64"));
    ::chmod(path.c_str(), kind == Kind::Recording ? 0755 : 0644);
}

std::vector<std::string> WineStandIn::waitForStart(std::chrono::milliseconds timeout) const {
    if (!waitForFile(startRecord, timeout))
        return {};
    std::vector<std::string> lines;
    std::istringstream text(TempDir::readFile(startRecord));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string WineStandIn::waitForDigest(std::chrono::milliseconds timeout) const {
    if (!waitForFile(digestRecord, timeout))
        return {};
    std::string digest = TempDir::readFile(digestRecord);
    // Strips the newline that cut appends, so the result compares equal to digestOf's hex.
    if (!digest.empty() && digest.back() == '\n')
        digest.pop_back();
    return digest;
}

void WineStandIn::clear() const {
    std::filesystem::remove(startRecord);
    std::filesystem::remove(digestRecord);
}

std::string WineStandIn::digestOf(const std::string& bytes) {
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}
