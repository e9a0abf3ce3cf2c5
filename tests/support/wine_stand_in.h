#pragma once

#include "temp_dir.h"

#include <chrono>
#include <string>
#include <vector>

// A stand-in for wine, alone in a folder that a test puts on PATH. Started, it records at once
// its arguments, its working directory and the variable INSTALLER_TEST_MARK; half a second later
// (a real wine reads the program only after a while) the SHA-256 digest of the file it was given,
// which shows the bytes that would have run.
class WineStandIn {
public:
    enum class Kind { Recording, Missing, NotExecutable };

    // Made in a folder of its own under dir; Missing leaves that folder empty.
    explicit WineStandIn(const TempDir& dir, Kind kind = Kind::Recording);

    const std::string& folder() const { return folder_; }

    // The argument count, each argument, the working directory and the mark, one a line; empty
    // when nothing was started within timeout.
    std::vector<std::string> waitForStart(std::chrono::milliseconds timeout) const;
    // The digest in lower-case hexadecimal; empty when nothing was recorded within timeout.
    std::string waitForDigest(std::chrono::milliseconds timeout) const;
    // Forgets what was recorded, for the next start.
    void clear() const;

    static std::string digestOf(const std::string& bytes);

private:
    std::string folder_;
    std::string startRecord;
    std::string digestRecord;
};
