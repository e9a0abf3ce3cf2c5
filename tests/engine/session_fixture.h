#pragma once

#include "encrypt_document.h"
#include "ferrymark.h"
#include "report_log.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_http_server.h"
#include "window_stand_in.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The publisher's services on a local server, and an engine whose settings point at them and
// whose local application-data folder is a temporary folder. The lookups answer "Europe/Berlin",
// the locations list names "/manifest.dat" for "EU", and the manifest names two files.
class SessionTest : public ::testing::Test {
protected:
    static constexpr const char* passphrase = "sessionkey";

    SessionTest() {
        server.setBody("/ip", "127.0.0.1");
        server.setBody("/tz/127.0.0.1/timezone/", "Europe/Berlin");
        serveLocations(R"([{"location":"EU","url":")" + server.url("/manifest.dat") + R"("}])");
        serveManifest(2);
    }

    void serveEncrypted(const std::string& path, const std::string& plaintext) {
        server.setBody(path, encryptDocument(plaintext, passphrase));
    }
    void serveLocations(const std::string& json) { serveEncrypted("/qz-locations.dat", json); }
    struct ListedFile {
        std::string name;
        std::int64_t size;
        std::string path; // where the server has it; "/" and the name when empty
    };
    // A manifest of "Game" with these files, each at its path on the local server.
    void serveRelease(int version, const std::string& installer, const std::vector<ListedFile>& files) {
        std::string list;
        for (const ListedFile& file : files)
            list += std::string(list.empty() ? "" : ",") + R"({"url":")" + fileUrl(file) + R"(","name":")" +
                    file.name + R"(","size":)" + std::to_string(file.size) + "}";
        serveEncrypted("/manifest.dat", R"({"name":"Game","run":")" + installer + R"(","version":)" +
                                            std::to_string(version) + R"(,"files":[)" + list + "]}");
    }
    std::string fileUrl(const ListedFile& file) const {
        return server.url(file.path.empty() ? "/" + file.name : file.path);
    }
    // "Game", installer "setup.exe", files data1.bin (1,024 bytes) and data2.bin (3,072 bytes).
    void serveManifest(int version) {
        serveRelease(version, "setup.exe", {{"data1.bin", 1024, ""}, {"data2.bin", 3072, ""}});
    }

    std::string releaseFolder() const { return dataHome.file("Game"); }
    std::string resumeFile() const { return releaseFolder() + "/download.json"; }

    // Constructs the engine with the settings above; reports are recorded from here on.
    void makeEngine() {
        engine = std::make_unique<Ferrymark>();
        log = std::make_unique<ReportLog>(*engine);
    }
    // Runs the bootstrap to its end, as the window would start it. The exit wait comes only after
    // the bootstrap's last report, since it cuts the fetches of one still at work.
    void runBootstrap() {
        if (!engine)
            makeEngine();
        engine->initialize(&window);
        ASSERT_TRUE(log->waitFor([](const std::vector<ReportLog::Entry>& entries) {
            for (const ReportLog::Entry& entry : entries)
                if (entry.kind == ReportLog::Entry::Report &&
                    (entry.info.progress == "Initialization done." ||
                     entry.info.progress == "Initialization failed!"))
                    return true;
            return false;
        }));
        engine->waitForWorkToStop();
    }

    // What the window sees: each report with the state word read on its arrival, and each proposal.
    std::vector<std::string> windowView() const {
        std::vector<std::string> view;
        for (const ReportLog::Entry& entry : log->entries()) {
            if (entry.kind == ReportLog::Entry::Folder)
                view.push_back(folder(entry.folder.toStdString()));
            else
                view.push_back(report(entry.info.progress.toStdString(), entry.stateWord.toStdString()));
        }
        return view;
    }
    static std::string report(const std::string& text, const std::string& stateWord) {
        return "report:" + text + " [" + stateWord + "]";
    }
    static std::string folder(const std::string& path) { return "folder:" + path; }

    ProgressInfo lastReport() const { return log->reports().back(); }
    static float kib(std::uint64_t bytes) { return static_cast<float>(bytes) / 1024.0f; }

    TempDir dataHome;
    TestHttpServer server;
    ScopedEnv dataHomeVariable{"XDG_DATA_HOME", dataHome.path()};
    ScopedEnv locationsUrl{"FERRYMARK_LOCATIONS_URL", server.url("/qz-locations.dat")};
    ScopedEnv publicIpUrl{"FERRYMARK_PUBLIC_IP_URL", server.url("/ip")};
    ScopedEnv timeZoneUrl{"FERRYMARK_TIMEZONE_URL_TEMPLATE", server.url("/tz/%s/timezone/")};
    ScopedEnv documentPassphrase{"FERRYMARK_DOCUMENT_PASSPHRASE", passphrase};
    WindowStandIn window;
    std::unique_ptr<Ferrymark> engine;
    std::unique_ptr<ReportLog> log;
};
