#pragma once

// Everything that differs between Windows and POSIX. Only standard C++ types cross this
// interface, so that the Windows side compiles without Qt or Poco.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class PathStyle { Windows, Posix };

// The style of the paths the engine builds on this platform.
PathStyle nativePathStyle();

// The user's local application-data folder in UTF-8, created when missing; empty when the
// system cannot name or create it.
std::string localAppDataFolder();

// Creates the folder and the folders missing above it; true when a folder stands there then (also
// where a link leads to one). The folders it creates are writable by the user alone where the
// system has modes (0755, whatever the umask), since INSTALL refuses an installer that another
// user could replace; a folder already there is left as it is.
bool makeFolder(const std::string& folder);

// The system's trusted root certificates (DER) that the TLS context must add to OpenSSL's
// default verify paths; empty where those paths are the system's store already.
std::vector<std::string> systemRootCertificates();

// A descriptor of its own for the socket that socket names (a descriptor or a socket handle), for
// a thread that must shut that socket down while another uses and closes it: the socket lives
// while either descriptor does, and the number of this one is not given to anything else before
// closeSocketCopy. -1 when the system gives none.
std::intptr_t copySocket(std::intptr_t socket);
// Ends every transfer on the socket, through whichever of its descriptors it waits.
void shutDownSocket(std::intptr_t socket);
void closeSocketCopy(std::intptr_t socket);

// The file operations whose order decides what a power cut leaves on the disk. The engine writes
// the target files and the resume file through one Disk; these methods are the system's, and a
// test that must see the order overrides them.
class Disk {
public:
    virtual ~Disk() = default;

    // What stands at path, seen without following a link.
    struct Entry {
        enum class Kind {
            Absent,
            File,   // a regular file of size bytes
            Other,  // a link, a folder or anything else that is not a regular file
            Unknown // the system cannot tell
        };
        Kind kind = Kind::Unknown;
        std::uint64_t size = 0;
    };
    virtual Entry entryAt(const std::string& path);
    // Bytes that this process may still write to the file system that holds the folder; nothing
    // when the system cannot tell.
    virtual std::optional<std::uint64_t> freeSpace(const std::string& folder);

    // An existing regular file opened for positional writes, never through a link; -1 when it
    // cannot be opened or what stands there is no regular file.
    virtual std::intptr_t openForPositionalWrite(const std::string& path);
    // A regular file created empty where nothing stands, and opened for positional writes; -1 when
    // anything stands at path, a link included, or it cannot be created.
    virtual std::intptr_t createNew(const std::string& path);
    // A file created empty, or emptied when it exists, and opened for writing; -1 when it cannot be.
    virtual std::intptr_t createForWrite(const std::string& path);
    // Writes all of data at position; false on any failure.
    virtual bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position);
    // Gives the file length bytes at position that read as zeros: reserved without being written
    // where the file system can do that, else written from filler, which holds length zeros. False
    // when they cannot be had (a full disk).
    virtual bool reserveAt(std::intptr_t file, const char* filler, std::size_t length, std::int64_t position);
    // Cuts the opened file to its first size bytes; false on failure.
    virtual bool cut(std::intptr_t file, std::int64_t size);
    // Whether path still names the opened file: what stands there, seen without following a link,
    // is that very file, which has been neither removed nor moved nor replaced since it was opened.
    // False when the system cannot tell.
    virtual bool pathNamesFile(const std::string& path, std::intptr_t file);
    // Starts writing the bytes at position out to the disk without waiting for them, where the
    // system can; a later force then has little left to do.
    virtual void startWriteBack(std::intptr_t file, std::int64_t position, std::size_t length);
    // Returns once every byte written to the file is on the disk; false when that cannot be had.
    virtual bool force(std::intptr_t file);
    virtual void closeFile(std::intptr_t file);
    // Renames the file from over the file to, which it replaces in one step; false on failure.
    virtual bool replace(const std::string& from, const std::string& to);
    // Returns once the folder that holds path has its entries (a rename into it) on the disk;
    // false when that cannot be had. True at once where the system does so by itself.
    virtual bool forceFolderOf(const std::string& path);
    virtual void remove(const std::string& path);

    // What INSTALL's copy of an installer reads and writes, never through a link.
    //
    // The regular file at path opened for reading, and only where no other user can change it or
    // put another in its place while it is open: on POSIX where nobody but the user and root could
    // replace it (the rule of startVerifiedProgram), on Windows held so that nobody can write,
    // rename or delete it. -1 otherwise, a link at path included.
    virtual std::intptr_t openUnreplaceable(const std::string& path);
    // Reads up to length bytes at position; how many it read, 0 at the end of the file, -1 on failure.
    virtual std::int64_t readAt(std::intptr_t file, char* data, std::size_t length, std::int64_t position);
    // As createNew, a file that only the user may read or write.
    virtual std::intptr_t createPrivate(const std::string& path);
};

// The system's own disk.
Disk& systemDisk();

// True only when the file's code signature verifies against the trusted roots.
bool verifyCodeSignature(const std::string& path);

// Verifies the code signature of the program at path and starts it with no arguments, the
// application's environment and current directory, without waiting for it. The bytes that start
// are the bytes that were verified, against anyone but the user: a program that another user
// could change or replace before it runs is not started. False when nothing was started.
bool startVerifiedProgram(const std::string& path);

} // namespace platform
