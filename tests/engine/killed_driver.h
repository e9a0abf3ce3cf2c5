#pragma once

#include "encrypt_document.h"
#include "transfer_fixture.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <csignal>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace transfer {

struct ServedFile {
    std::string name;
    std::string content;
};

// A release served from a local server and downloaded by the driver program in a child
// process, which is killed without warning and started again through the real bootstrap. The
// driver keeps its data folder and the target folder under driveRoot().
class KilledDriver : public ::testing::Test {
protected:
    // Each file trickles out in 16 KiB pieces trickleDelayMs apart, slow enough that a run can be
    // killed part of the way through.
    KilledDriver(std::string gameName, std::vector<ServedFile> release, int trickleDelayMs)
        : gameName(std::move(gameName)), release(std::move(release)) {
        server.setBody("/ip", "127.0.0.1");
        server.setBody("/tz/127.0.0.1", "America/New_York");
        server.setBody("/locations.dat", encryptDocument("[{\"location\":\"USA\",\"url\":\"" +
                                                             server.url("/manifest.dat") + "\"}]",
                                                         passphrase));
        std::string files;
        for (const ServedFile& file : this->release) {
            files += std::string(files.empty() ? "" : ",") + "{\"url\":\"" + server.url("/" + file.name) +
                     "\",\"name\":\"" + file.name + "\",\"size\":" + std::to_string(file.content.size()) +
                     "}";
            server.setHandler("/" + file.name, [&content = file.content,
                                                trickleDelayMs](Poco::Net::HTTPServerRequest& request,
                                                                Poco::Net::HTTPServerResponse& response) {
                trickle(request, response, content, 16 * 1024, trickleDelayMs);
            });
        }
        server.setBody("/manifest.dat",
                       encryptDocument("{\"name\":\"" + this->gameName +
                                           "\",\"run\":\"setup.exe\",\"version\":1,\"files\":[" + files +
                                           "]}",
                                       passphrase));
    }

    struct Run {
        std::vector<std::string> lines;
        int exitCode = -1;
        bool killed = false;
    };

    // Runs the driver with the options; killAfter decides from each printed line whether to kill
    // it, and when.
    Run runDriver(const std::function<std::optional<int>(const std::string& line)>& killAfter,
                  const std::vector<std::string>& options = {}) {
        Poco::Process::Env env{{"XDG_DATA_HOME", driveRoot() + "/data"},
                               {"FERRYMARK_LOCATIONS_URL", server.url("/locations.dat")},
                               {"FERRYMARK_PUBLIC_IP_URL", server.url("/ip")},
                               {"FERRYMARK_TIMEZONE_URL_TEMPLATE", server.url("/tz/%s")},
                               {"FERRYMARK_DOCUMENT_PASSPHRASE", passphrase}};
        Poco::Process::Args arguments{targetFolder()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Poco::Pipe out;
        Poco::ProcessHandle child =
            Poco::Process::launch(FERRYMARK_DRIVER_PATH, arguments, nullptr, &out, nullptr, env);
        Poco::PipeInputStream lines(out);
        Run run;
        std::thread killer;
        std::string line;
        while (std::getline(lines, line)) {
            run.lines.push_back(line);
            if (killer.joinable())
                continue;
            if (const std::optional<int> delayMs = killAfter(line)) {
                run.killed = true;
                killer = std::thread([pid = child.id(), delay = *delayMs] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    ::kill(pid, SIGKILL);
                });
            }
        }
        run.exitCode = child.wait();
        if (killer.joinable())
            killer.join();
        // Poco's code for a process that a signal ended; a driver told to die at a block kills itself.
        run.killed = run.killed || run.exitCode == 256 + SIGKILL;
        return run;
    }

    static std::optional<int> neverKill(const std::string&) { return std::nullopt; }

    // Kills the driver delayMs after it printed this line.
    static std::function<std::optional<int>(const std::string&)> killAfterLine(const std::string& at,
                                                                               int delayMs) {
        return [at, delayMs](const std::string& line) -> std::optional<int> {
            if (line == at)
                return delayMs;
            return std::nullopt;
        };
    }

    virtual std::string driveRoot() const { return dir.path(); }
    // Where the bytes that the driver wrote at path are read back.
    virtual std::string readBack(const std::string& path) const { return path; }

    std::string targetFolder() const { return driveRoot() + "/Games"; }
    std::string targetFile(const std::string& name) const { return targetFolder() + "/" + name; }

    // What the resume file claims must be in the target files, byte for byte.
    void expectResumeFileTrue(const std::string& when = {}) {
        const std::string resumeFile = readBack(driveRoot() + "/data/" + gameName + "/download.json");
        if (!Poco::File(resumeFile).exists())
            return;
        std::vector<std::string> contents;
        for (const ServedFile& file : release)
            contents.push_back(file.content);
        expectStoredCountsHeld(resumeFile, contents, when,
                               [this](const std::string& path) { return readBack(path); });
    }

    void expectTargetFilesWhole() {
        for (const ServedFile& file : release)
            EXPECT_EQ(fileDigest(readBack(targetFile(file.name))), digest(file.content)) << file.name;
    }

    void expectReleaseComplete() {
        const Run last = runDriver(neverKill);
        EXPECT_EQ(last.exitCode, 0) << ::testing::PrintToString(last.lines);
        EXPECT_EQ(last.lines.back(), "state INSTALLERREADY");
        expectTargetFilesWhole();
    }

    const std::string passphrase = "killeddriver";
    // The documents are encrypted in a process with an engine in it, as in every other test:
    // the engine loads the cipher providers for the whole process.
    Ferrymark cipherProviders;
    TempDir dir;
    const std::string gameName;
    // Outlives the server, whose handlers may still be answering a killed driver.
    const std::vector<ServedFile> release;
    TestHttpServer server;
};

} // namespace transfer
