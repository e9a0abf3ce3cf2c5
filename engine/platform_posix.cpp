#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace platform {

PathStyle nativePathStyle() {
    return PathStyle::Posix;
}

std::string localAppDataFolder() {
    std::string folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') {
        folder = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return {};
        folder = std::string(home) + "/.local/share";
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error))
        return {};
    return folder;
}

std::vector<std::string> systemRootCertificates() {
    return {};
}

std::intptr_t openForPositionalWrite(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) {
    while (length > 0) {
        const ssize_t written = ::pwrite(static_cast<int>(file), data, length, static_cast<off_t>(position));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
        position += written;
    }
    return true;
}

void closeFile(std::intptr_t file) {
    if (file != -1)
        ::close(static_cast<int>(file));
}

bool verifyCodeSignature(const std::string&) {
    return false;
}

bool startProgram(const std::string&) {
    return false;
}

} // namespace platform
