// Windows side of the platform unit. It uses only the Windows API and standard C++, so that
// it compiles with mingw-w64 where neither Qt nor Poco exists.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

namespace platform {

namespace {

std::wstring toWide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string toUtf8(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
    return utf8;
}

// The handle when it is a regular file on a disk, not a reparse point (a symbolic link, a
// junction) nor a folder or a device; otherwise it is closed and the answer is -1.
std::intptr_t regularFileOnly(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
        !(information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return reinterpret_cast<std::intptr_t>(file);
    CloseHandle(file);
    return -1;
}

// Opens a target file itself for positional writes: FILE_FLAG_OPEN_REPARSE_POINT opens a link
// as the link, which regularFileOnly then refuses, instead of what it points at. Without
// FILE_SHARE_DELETE nobody can delete, move or replace the file while it is open, nor remove or
// move a folder that holds it: its path names it until it is closed. A file created takes the
// access that security gives, or else that of its folder.
std::intptr_t openTarget(const std::string& path, DWORD disposition,
                         SECURITY_ATTRIBUTES* security = nullptr) {
    return regularFileOnly(CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       security, disposition,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// An access list that lets the current user alone at a file, every other user and group left
// out, and nothing taken from the folder above.
class UserOnlyAccess {
public:
    UserOnlyAccess() {
        HANDLE token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size);
        const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        if (!known)
            return;
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
        list.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        ready =
            InitializeAcl(reinterpret_cast<ACL*>(list.data()), static_cast<DWORD>(list.size()),
                          ACL_REVISION) &&
            AddAccessAllowedAce(reinterpret_cast<ACL*>(list.data()), ACL_REVISION, FILE_ALL_ACCESS, sid) &&
            InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(list.data()), FALSE) &&
            SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.lpSecurityDescriptor = &descriptor;
    }
    UserOnlyAccess(const UserOnlyAccess&) = delete;
    UserOnlyAccess& operator=(const UserOnlyAccess&) = delete;

    // Nothing when the user's identity cannot be had.
    SECURITY_ATTRIBUTES* security() { return ready ? &attributes : nullptr; }

private:
    // Buffers of operator new, aligned for the structures they hold.
    std::vector<BYTE> user;
    std::vector<BYTE> list;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    bool ready = false;
};

// The position of a positional read or write.
OVERLAPPED at(std::int64_t position) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(position & 0xffffffff);
    overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
    return overlapped;
}

// The most that one call of ReadFile or WriteFile moves.
DWORD partOf(std::size_t length) {
    return length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
}

bool signatureVerifies(const std::wstring& path, HANDLE file) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file;

    WINTRUST_DATA trustData{};
    trustData.cbStruct = sizeof(trustData);
    trustData.dwUIChoice = WTD_UI_NONE;
    trustData.fdwRevocationChecks = WTD_REVOKE_NONE;
    trustData.dwUnionChoice = WTD_CHOICE_FILE;
    trustData.pFile = &fileInfo;
    trustData.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &trustData);

    trustData.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &trustData);
    return status == ERROR_SUCCESS;
}

// Opens the file so that, while the handle is open, nobody can write, rename or delete it. A
// link (or any reparse point) is not held: its target is a file, but the name could be pointed
// elsewhere. INVALID_HANDLE_VALUE when the file cannot be held so.
HANDLE holdFile(const std::wstring& path) {
    const std::intptr_t held =
        regularFileOnly(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return held == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(held);
}

// No arguments, the application's environment and current directory, no handles passed on;
// the process is left to run on its own.
bool startProgram(const std::wstring& path) {
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

PathStyle nativePathStyle() {
    return PathStyle::Windows;
}

bool makeFolder(const std::string& folder) {
    const std::wstring wide = toWide(folder);
    const auto isFolder = [&wide] {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    if (isFolder())
        return true;
    // Each folder on the way from the top down. What cannot be created (a drive, a share, a name
    // already taken) is passed over; the folder itself decides. A new folder takes the access of
    // the folder above it, as every folder made on Windows does.
    for (std::size_t end = wide.find_first_of(L"\\/", 1);; end = wide.find_first_of(L"\\/", end + 1)) {
        const std::wstring way = wide.substr(0, end);
        if (!way.empty() && way.back() != L'\\' && way.back() != L'/' && way.back() != L':')
            CreateDirectoryW(way.c_str(), nullptr);
        if (end == std::wstring::npos)
            break;
    }
    return isFolder();
}

std::string localAppDataFolder() {
    wchar_t path[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                path)))
        return {};
    return toUtf8(path);
}

std::vector<std::string> systemRootCertificates() {
    std::vector<std::string> certificates;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        return certificates;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
        certificates.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded),
                                  context->cbCertEncoded);
    CertCloseStore(store, 0);
    return certificates;
}

// Winsock's own duplicate, made for this process: a handle copy would upset Winsock's count of
// the socket's descriptors.
std::intptr_t copySocket(std::intptr_t socket) {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(copy);
}

// A shutdown refuses the transfers that start later but leaves a receive that waits already
// waiting, so that one is cancelled.
void shutDownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void closeSocketCopy(std::intptr_t socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

Disk::Entry Disk::entryAt(const std::string& path) {
    // Attributes only, which no other program's sharing mode can refuse; a folder needs
    // FILE_FLAG_BACKUP_SEMANTICS to be opened at all.
    HANDLE file = CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return {error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::Kind::Absent
                                                                               : Entry::Kind::Unknown,
                0};
    }
    Entry entry{Entry::Kind::Other, 0};
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        if (!GetFileInformationByHandle(file, &information))
            entry.kind = Entry::Kind::Unknown;
        else if (!(information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            entry = {Entry::Kind::File, (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                            information.nFileSizeLow};
    }
    CloseHandle(file);
    return entry;
}

std::optional<std::uint64_t> Disk::freeSpace(const std::string& folder) {
    // The folder must end in a separator when it is a share (\\server\share\).
    std::wstring wide = toWide(folder);
    if (wide.empty() || (wide.back() != L'\\' && wide.back() != L'/'))
        wide += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

std::intptr_t Disk::openForPositionalWrite(const std::string& path) {
    return openTarget(path, OPEN_EXISTING);
}

std::intptr_t Disk::createNew(const std::string& path) {
    // CREATE_NEW fails on whatever stands at path, a link to nowhere included.
    return openTarget(path, CREATE_NEW);
}

std::intptr_t Disk::createForWrite(const std::string& path) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file);
}

bool Disk::writeAt(std::intptr_t file, const char* data, std::size_t length, std::int64_t position) {
    while (length > 0) {
        OVERLAPPED where = at(position);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data, partOf(length), &written, &where) ||
            written == 0)
            return false;
        data += written;
        length -= written;
        position += written;
    }
    return true;
}

bool Disk::reserveAt(std::intptr_t file, const char* filler, std::size_t length, std::int64_t position) {
    return writeAt(file, filler, length, position);
}

bool Disk::cut(std::intptr_t file, std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(reinterpret_cast<HANDLE>(file), FileEndOfFileInfo, &end, sizeof end) !=
           0;
}

bool Disk::pathNamesFile(const std::string& path, std::intptr_t file) {
    BY_HANDLE_FILE_INFORMATION opened;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &opened) || opened.nNumberOfLinks == 0)
        return false;
    // Attributes only, which the sharing of the file's own handle cannot refuse.
    HANDLE named = CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION seen;
    const bool same = GetFileInformationByHandle(named, &seen) &&
                      !(seen.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                      seen.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
                      seen.nFileIndexHigh == opened.nFileIndexHigh &&
                      seen.nFileIndexLow == opened.nFileIndexLow;
    CloseHandle(named);
    return same;
}

void Disk::startWriteBack(std::intptr_t, std::int64_t, std::size_t) {}

bool Disk::force(std::intptr_t file) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != 0;
}

void Disk::closeFile(std::intptr_t file) {
    if (file != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool Disk::replace(const std::string& from, const std::string& to) {
    return MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH has put the rename on the disk already.
bool Disk::forceFolderOf(const std::string&) {
    return true;
}

void Disk::remove(const std::string& path) {
    DeleteFileW(toWide(path).c_str());
}

std::intptr_t Disk::openUnreplaceable(const std::string& path) {
    const HANDLE held = holdFile(toWide(path));
    return held == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(held);
}

std::int64_t Disk::readAt(std::intptr_t file, char* data, std::size_t length, std::int64_t position) {
    OVERLAPPED where = at(position);
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), data, partOf(length), &read, &where))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return read;
}

std::intptr_t Disk::createPrivate(const std::string& path) {
    UserOnlyAccess access;
    return access.security() ? openTarget(path, CREATE_NEW, access.security()) : -1;
}

Disk& systemDisk() {
    static Disk disk;
    return disk;
}

bool verifyCodeSignature(const std::string& path) {
    return signatureVerifies(toWide(path), nullptr);
}

bool startVerifiedProgram(const std::string& path) {
    const std::wstring widePath = toWide(path);
    HANDLE held = holdFile(widePath);
    if (held == INVALID_HANDLE_VALUE)
        return false;
    // Verified through the held handle, and held until the process has mapped the file, which
    // from then on the system keeps from being written.
    const bool started = signatureVerifies(widePath, held) && startProgram(widePath);
    CloseHandle(held);
    return started;
}

} // namespace platform
