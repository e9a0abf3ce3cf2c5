#include "platform_posix.h"
#include "platform.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// A fixed path, so that nothing in the environment can put another program in its place.
constexpr const char* signatureTool = "/usr/bin/osslsigncode";
constexpr const char* systemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";

// Runs program with the arguments, its standard streams on /dev/null; true only when it
// exits with status 0.
bool runAndWait(const char* program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return false;
    pid_t child;
    const bool spawned = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                         ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                         ::posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
                         ::posix_spawn(&child, program, &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    if (!spawned)
        return false;

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The DER signature of the PE file's first attribute certificate, the one Authenticode
// verifies; nothing when the file is no PE or carries no PKCS #7 signature.
std::optional<std::string> authenticodeSignature(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff fileSize = file.tellg();
    const auto readAt = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::string> {
        if (!file || fileSize < 0 || offset > static_cast<std::uint64_t>(fileSize) ||
            length > static_cast<std::uint64_t>(fileSize) - offset)
            return std::nullopt;
        std::string bytes(length, '\0');
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(bytes.data(), static_cast<std::streamsize>(length));
        if (!file)
            return std::nullopt;
        return bytes;
    };

    const std::optional<std::string> dosHeader = readAt(0, 64);
    if (!dosHeader || dosHeader->compare(0, 2, "MZ") != 0)
        return std::nullopt;
    const std::uint32_t peHeader = littleEndian(*dosHeader, 0x3c, 4);
    const std::optional<std::string> headers = readAt(peHeader, 26);
    if (!headers || headers->compare(0, 4, std::string("PE\0\0", 4)) != 0)
        return std::nullopt;
    const std::uint32_t optionalHeaderSize = littleEndian(*headers, 20, 2);
    const std::uint32_t magic = littleEndian(*headers, 24, 2);
    if (magic != 0x10b && magic != 0x20b)
        return std::nullopt;
    // PE32+ has a 64-bit image base and no base of data, which moves the directories.
    const std::uint32_t directoryCountAt = magic == 0x10b ? 92 : 108;
    const std::uint32_t securityEntryAt = directoryCountAt + 4 + 4 * 8;
    if (optionalHeaderSize < securityEntryAt + 8)
        return std::nullopt;
    const std::optional<std::string> optionalHeader = readAt(peHeader + 24ull, optionalHeaderSize);
    if (!optionalHeader || littleEndian(*optionalHeader, directoryCountAt, 4) <= 4)
        return std::nullopt;
    const std::uint32_t tableOffset = littleEndian(*optionalHeader, securityEntryAt, 4);
    const std::uint32_t tableSize = littleEndian(*optionalHeader, securityEntryAt + 4, 4);

    const std::optional<std::string> entry = readAt(tableOffset, 8);
    if (!entry || tableSize < 8)
        return std::nullopt;
    const std::uint32_t entryLength = littleEndian(*entry, 0, 4);
    constexpr std::uint32_t pkcsSignedData = 2;
    if (littleEndian(*entry, 6, 2) != pkcsSignedData || entryLength <= 8 || entryLength > tableSize)
        return std::nullopt;
    return readAt(tableOffset + 8ull, entryLength - 8);
}

// The tool lets a signer without any extended key usage pass, since OpenSSL reads that as
// "every use"; code here must name code signing explicitly.
bool signerNamesCodeSigning(const std::string& path) {
    const std::optional<std::string> signature = authenticodeSignature(path);
    if (!signature)
        return false;
    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature->data());
    const std::unique_ptr<PKCS7, decltype(&PKCS7_free)> pkcs7(
        d2i_PKCS7(nullptr, &der, static_cast<long>(signature->size())), PKCS7_free);
    bool namesCodeSigning = false;
    if (pkcs7 && PKCS7_type_is_signed(pkcs7.get())) {
        STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7.get(), nullptr, 0);
        if (signers && sk_X509_num(signers) == 1) {
            X509* signer = sk_X509_value(signers, 0);
            const std::uint32_t flags = X509_get_extension_flags(signer);
            namesCodeSigning = (flags & EXFLAG_XKUSAGE) && !(flags & EXFLAG_INVALID) &&
                               (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN);
        }
        sk_X509_free(signers);
    }
    // Leave no error behind for the next TLS call on this thread to misread.
    ERR_clear_error();
    return namesCodeSigning;
}

int openRetrying(const std::string& path, int flags, mode_t mode = 0644) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// The opened file when it is a regular file; otherwise it is closed again and the answer is -1.
int regularFileOnly(int fd) {
    if (fd == -1)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        return fd;
    ::close(fd);
    return -1;
}

// Whether path names the open regular file fd, not followed where it is a link. An open file keeps
// its inode number, so no other file can take it meanwhile; without a link left it has no path.
bool namesOpenFile(const std::string& path, int fd) {
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Makes the folder unless something stands at path; false only when it made the folder and could
// not give it its mode. The umask may have left the group or others their write; the mode is set
// through the new folder itself, never through a link put in its place meanwhile.
bool createFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0)
        return true;
    const int fd = openRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    const bool set = fd != -1 && ::fchmod(fd, 0755) == 0;
    if (fd != -1)
        ::close(fd);
    return set;
}

// The names of path between its separators, in order; empty names and "." left out.
std::deque<std::string> namesOf(const std::string& path) {
    std::deque<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
        at = end + 1;
    }
    return names;
}

// Every entry that path resolves through, as the system resolves it: the root, each folder, each
// link together with what it points at, and the last name itself, which is not followed when it
// is a link. Nothing when an entry cannot be seen or the links do not end.
std::optional<std::vector<PathEntry>> wayTo(const std::string& path) {
    std::string start = path;
    if (start.empty() || start.front() != '/') {
        char current[PATH_MAX];
        if (!::getcwd(current, sizeof current))
            return std::nullopt;
        start = std::string(current) + "/" + path;
    }
    const auto entryAt = [](const std::string& at) -> std::optional<PathEntry> {
        struct stat seen;
        if (::lstat(at.c_str(), &seen) != 0)
            return std::nullopt;
        return PathEntry{static_cast<std::uint32_t>(seen.st_mode), static_cast<std::uint32_t>(seen.st_uid)};
    };

    std::vector<PathEntry> way;
    std::optional<PathEntry> root = entryAt("/");
    if (!root)
        return std::nullopt;
    way.push_back(*root);
    std::string resolved; // "" is the root; otherwise "/a/b", without links
    std::deque<std::string> names = namesOf(start);
    int linksFollowed = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == "..") {
            const std::size_t slash = resolved.find_last_of('/');
            resolved.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        const std::string at = resolved + "/" + name;
        const std::optional<PathEntry> entry = entryAt(at);
        if (!entry)
            return std::nullopt;
        way.push_back(*entry);
        if (!S_ISLNK(entry->mode) || names.empty()) {
            resolved = at;
            continue;
        }
        constexpr int linkLimit = 40;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (++linksFollowed > linkLimit || length <= 0 || length == static_cast<ssize_t>(sizeof target))
            return std::nullopt;
        const std::string pointedAt(target, static_cast<std::size_t>(length));
        std::deque<std::string> targetNames = namesOf(pointedAt);
        names.insert(names.begin(), targetNames.begin(), targetNames.end());
        if (pointedAt.front() == '/')
            resolved.clear();
    }
    return way;
}

// wine opens the program only some time after it has started, and nothing holds the file
// meanwhile; so the program must be one that nobody but the user can change.
bool replaceableOnlyByUser(const std::string& path) {
    const std::optional<std::vector<PathEntry>> way = wayTo(path);
    return way && onlyUserCanReplace(*way, static_cast<std::uint32_t>(::geteuid()));
}

bool startProgram(const std::string& path) {
    std::vector<char*> argv{const_cast<char*>("wine"), const_cast<char*>(path.c_str()), nullptr};
    pid_t child;
    // posix_spawnp reports a failed exec, so a missing or broken wine is a failed start.
    return ::posix_spawnp(&child, "wine", nullptr, nullptr, argv.data(), environ) == 0;
}

} // namespace

bool onlyUserCanReplace(const std::vector<PathEntry>& way, std::uint32_t user) {
    if (way.empty() || !S_ISREG(way.back().mode))
        return false;
    for (const PathEntry& entry : way) {
        if (entry.owner != user && entry.owner != 0)
            return false;
        const bool writableByOthers = (entry.mode & (S_IWGRP | S_IWOTH)) != 0;
        // A link's own mode grants nothing; what it points at is on the way as well.
        const bool guarded = S_ISLNK(entry.mode) || (S_ISDIR(entry.mode) && (entry.mode & S_ISVTX));
        if (writableByOthers && !guarded)
            return false;
    }
    return true;
}

PathStyle nativePathStyle() {
    return PathStyle::Posix;
}

bool makeFolder(const std::string& folder) {
    const auto isFolder = [&folder] {
        struct stat status;
        return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    };
    if (isFolder())
        return true;
    // Each folder on the way from the top down: "a//b/" names "a" and "a//b".
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string way = folder.substr(0, end);
        if (!way.empty() && way.back() != '/' && !createFolder(way))
            return false;
        if (end == std::string::npos)
            break;
    }
    return isFolder();
}

std::string localAppDataFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/' && makeFolder(dataHome))
        return dataHome;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    const std::string folder = std::string(home) + "/.local/share";
    return makeFolder(folder) ? folder : std::string();
}

std::vector<std::string> systemRootCertificates() {
    return {};
}

std::intptr_t copySocket(std::intptr_t socket) {
    return ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
}

void shutDownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void closeSocketCopy(std::intptr_t socket) {
    ::close(static_cast<int>(socket));
}

Disk::Entry Disk::entryAt(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Entry::Kind::Absent : Entry::Kind::Unknown, 0};
    if (!S_ISREG(status.st_mode))
        return {Entry::Kind::Other, 0};
    return {Entry::Kind::File, static_cast<std::uint64_t>(status.st_size)};
}

std::optional<std::uint64_t> Disk::freeSpace(const std::string& folder) {
    struct statvfs status;
    int result;
    do {
        result = ::statvfs(folder.c_str(), &status);
    } while (result == -1 && errno == EINTR);
    // No blocks at all is how a file system without a limit (tmpfs with size=0, FUSE without
    // statfs) answers: it cannot tell.
    if (result != 0 || status.f_blocks == 0)
        return std::nullopt;
    const std::uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    if (unit == 0)
        return std::nullopt;
    if (status.f_bavail > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(status.f_bavail) * unit;
}

std::intptr_t Disk::openForPositionalWrite(const std::string& path) {
    return regularFileOnly(openRetrying(path, O_RDWR | O_NOFOLLOW));
}

std::intptr_t Disk::createNew(const std::string& path) {
    // O_EXCL fails on whatever stands at path, a link to nowhere included.
    return regularFileOnly(openRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW));
}

std::intptr_t Disk::createForWrite(const std::string& path) {
    return openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC);
}

bool Disk::writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) {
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

bool Disk::reserveAt(std::intptr_t file, const char* filler, std::size_t length, std::int64_t position) {
    // Not posix_fallocate: where the file system cannot reserve, glibc's version writes a byte
    // into every 4 KiB, which is slower than writing the filler whole.
    int result;
    do {
        result =
            ::fallocate(static_cast<int>(file), 0, static_cast<off_t>(position), static_cast<off_t>(length));
    } while (result == -1 && errno == EINTR);
    if (result == 0)
        return true;
    if (errno == EOPNOTSUPP || errno == EINVAL)
        return writeAt(file, filler, length, position);
    return false;
}

bool Disk::cut(std::intptr_t file, std::int64_t size) {
    int result;
    do {
        result = ::ftruncate(static_cast<int>(file), static_cast<off_t>(size));
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

bool Disk::pathNamesFile(const std::string& path, std::intptr_t file) {
    return namesOpenFile(path, static_cast<int>(file));
}

void Disk::startWriteBack(std::intptr_t file, std::int64_t position, std::size_t length) {
#if defined(__linux__)
    // Only a hint: where it fails, the force does all the work.
    ::sync_file_range(static_cast<int>(file), static_cast<off_t>(position), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)position;
    (void)length;
#endif
}

bool Disk::force(std::intptr_t file) {
    int result;
    do {
        result = ::fdatasync(static_cast<int>(file));
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

void Disk::closeFile(std::intptr_t file) {
    if (file != -1)
        ::close(static_cast<int>(file));
}

bool Disk::replace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Disk::forceFolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd == -1)
        return false;
    int result;
    do {
        result = ::fsync(fd);
    } while (result == -1 && errno == EINTR);
    ::close(fd);
    return result == 0;
}

void Disk::remove(const std::string& path) {
    ::unlink(path.c_str());
}

std::intptr_t Disk::openUnreplaceable(const std::string& path) {
    // Without O_NONBLOCK a FIFO in the file's place would hold the open until someone writes to it.
    const int fd = regularFileOnly(openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fd == -1)
        return -1;
    // The way is judged by name, so it speaks for the opened file only while the name leads to it.
    if (replaceableOnlyByUser(path) && namesOpenFile(path, fd))
        return fd;
    ::close(fd);
    return -1;
}

std::int64_t Disk::readAt(std::intptr_t file, char* data, std::size_t length, std::int64_t position) {
    ssize_t read;
    do {
        read = ::pread(static_cast<int>(file), data, length, static_cast<off_t>(position));
    } while (read == -1 && errno == EINTR);
    return read;
}

std::intptr_t Disk::createPrivate(const std::string& path) {
    return regularFileOnly(openRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
}

Disk& systemDisk() {
    static Disk disk;
    return disk;
}

bool verifyCodeSignature(const std::string& path) {
    if (!signerNamesCodeSigning(path))
        return false;
    const char* certFile = std::getenv("SSL_CERT_FILE");
    const std::string trustBundle = certFile && *certFile ? certFile : systemTrustBundle;
    // The tool answers 0 only when the digest matches and the signer's chain reaches a root of
    // the bundle for code signing; the timestamp's chain is checked against the same bundle.
    return runAndWait(signatureTool,
                      {"verify", "-CAfile", trustBundle, "-TSA-CAfile", trustBundle, "-in", path});
}

bool startVerifiedProgram(const std::string& path) {
    return replaceableOnlyByUser(path) && verifyCodeSignature(path) && startProgram(path);
}

} // namespace platform
