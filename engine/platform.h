#pragma once

// Everything that differs between Windows and POSIX. Only standard C++ types cross this
// interface, so that the Windows side compiles without Qt or Poco.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class PathStyle { Windows, Posix };

// The style of the paths the engine builds on this platform.
PathStyle nativePathStyle();

// The user's local application-data folder in UTF-8, created when missing; empty when the
// system cannot name or create it.
std::string localAppDataFolder();

// The system's trusted root certificates (DER) that the TLS context must add to OpenSSL's
// default verify paths; empty where those paths are the system's store already.
std::vector<std::string> systemRootCertificates();

// An existing file opened for positional writes; -1 when it cannot be opened.
std::intptr_t openForPositionalWrite(const std::string& path);
// Writes all of data at position; false on any failure.
bool writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position);
// Gives the file length bytes at position that read as zeros: reserved without being written
// where the file system can do that, else written from filler, which holds length zeros. False
// when they cannot be had (a full disk).
bool reserveAt(std::intptr_t file, const char* filler, std::size_t length, std::int64_t position);
void closeFile(std::intptr_t file);

// True only when the file's code signature verifies against the trusted roots.
bool verifyCodeSignature(const std::string& path);

// Starts the program at path with no arguments, the application's environment and current
// directory, without waiting for it. False when it cannot be started.
bool startProgram(const std::string& path);

} // namespace platform
