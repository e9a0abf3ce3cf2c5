// The Windows side of the platform unit, run as a Windows program (under wine on Linux): what the
// POSIX side's tests check of the same interface. Each concern has a fixture; a new case is a
// TEST_F on the one it concerns, or on a new fixture derived from WindowsPlatform. A case that
// needs what wine does not do ends in GTEST_SKIP() << the reason, so that it counts as skipped,
// never as passed.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <wincrypt.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A fresh folder with a name outside ASCII under the system's temporary folder, removed with
// everything in it. Paths cross the platform interface in UTF-8, as the engine hands them over.
class WindowsPlatform : public ::testing::Test {
protected:
    WindowsPlatform() {
        // Process ids come back from one run to the next: a name is taken only when it is new.
        for (unsigned made = 0;; ++made) {
            folder = fs::temp_directory_path() /
                     fs::u8path("ferrymark Prüfung " + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(made));
            if (fs::create_directory(folder))
                return;
        }
    }
    ~WindowsPlatform() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string file(const std::string& name) const { return (folder / fs::u8path(name)).u8string(); }

    // A file that the build puts beside this program.
    static std::string beside(const std::string& name) {
        std::wstring self(MAX_PATH, L'\0');
        self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
        return (fs::path(self).parent_path() / fs::u8path(name)).u8string();
    }

    static std::string read(const std::string& path) {
        std::ifstream in(fs::u8path(path), std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string readAt(const std::string& path, std::int64_t position, std::size_t length) {
        std::ifstream in(fs::u8path(path), std::ios::binary);
        in.seekg(position);
        std::string bytes(length, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(length));
        return in ? bytes : std::string();
    }

    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }

    static bool exists(const std::string& path) { return fs::exists(fs::u8path(path)); }

    fs::path folder;
};

// SHGetFolderPathW takes the folder from the user's shell folders in the registry: each case
// points it elsewhere and puts the user's own value back afterwards.
class LocalAppDataFolder : public WindowsPlatform {
protected:
    static constexpr const wchar_t* shellFolders =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    static constexpr const wchar_t* valueName = L"Local AppData";

    LocalAppDataFolder() {
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, shellFolders, valueName, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         nullptr, nullptr, &size) == ERROR_SUCCESS) {
            std::wstring value(size / sizeof(wchar_t), L'\0');
            RegGetValueW(HKEY_CURRENT_USER, shellFolders, valueName, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         nullptr, value.data(), &size);
            value.resize(value.find(L'\0'));
            saved = value;
        }
    }
    ~LocalAppDataFolder() override {
        if (saved)
            setValue(*saved);
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, shellFolders, valueName);
    }

    void pointAt(const std::string& path) { ASSERT_TRUE(setValue(fs::u8path(path).wstring())); }

private:
    static bool setValue(const std::wstring& value) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, shellFolders, valueName, REG_EXPAND_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    std::optional<std::wstring> saved;
};

TEST_F(LocalAppDataFolder, IsTheUsersFolderAndExists) {
    const std::string folder = platform::localAppDataFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::is_directory(fs::u8path(folder))) << folder;
}

// "$T" stands for the test's folder, which holds a plain file "plain"; an empty answer when the
// folder cannot be created.
TEST_F(LocalAppDataFolder, IsCreatedWithItsParentsAndComesBackInUtf8) {
    const struct {
        const char* name;
        std::string pointedAt;
        std::string answer;
    } table[] = {
        {"missing, with a missing parent", "$T\\Dätä 数据\\Local", "$T\\Dätä 数据\\Local"},
        {"under a plain file", "$T\\plain\\Local", ""},
    };
    write(file("plain"), "");
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto placed = [this](std::string text) {
            if (text.rfind("$T", 0) == 0)
                text.replace(0, 2, folder.u8string());
            return text;
        };
        pointAt(placed(row.pointedAt));
        const std::string answer = platform::localAppDataFolder();
        EXPECT_EQ(answer, placed(row.answer));
        if (!answer.empty()) {
            EXPECT_TRUE(fs::is_directory(fs::u8path(answer)));
        }
    }
}

class MadeFolder : public WindowsPlatform {};

// "$T" stands for the test's folder, which holds a plain file "plain".
TEST_F(MadeFolder, IsCreatedWithTheFoldersMissingAboveItUnlessAFileIsInTheWay) {
    const struct {
        const char* name;
        std::string folder;
        bool made;
    } table[] = {
        {"there already", "$T", true},
        {"missing, with missing folders above it", "$T\\Spiele\\Fähre 渡船\\v2\\", true},
        {"with forward slashes and doubled separators", "$T/a//b\\\\c", true},
        {"a plain file in its place", "$T\\plain", false},
        {"under a plain file", "$T\\plain\\below", false},
    };
    write(file("plain"), "");
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::string path = row.folder;
        path.replace(0, 2, folder.u8string());
        EXPECT_EQ(platform::makeFolder(path), row.made);
        EXPECT_EQ(fs::is_directory(fs::u8path(path)), row.made);
    }
    EXPECT_EQ(read(file("plain")), "");
}

TEST(SystemRootCertificates, AreTheRootStoresSelfSignedCertificatesInDer) {
    const std::vector<std::string> certificates = platform::systemRootCertificates();
    ASSERT_FALSE(certificates.empty()) << "the ROOT store holds no certificate";
    for (const std::string& der : certificates) {
        PCCERT_CONTEXT certificate = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        ASSERT_NE(certificate, nullptr) << "an entry of " << der.size() << " bytes is no certificate";
        EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                                               &certificate->pCertInfo->Issuer));
        CertFreeCertificateContext(certificate);
    }
}

// Connected sockets on 127.0.0.1: each connect() gives a client and the server's end of it.
class SocketCopy : public ::testing::Test {
protected:
    SocketCopy() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        at = address;
    }
    ~SocketCopy() override {
        for (SOCKET s : opened)
            closesocket(s);
        closesocket(listener);
        if (started)
            WSACleanup();
    }

    std::pair<SOCKET, SOCKET> connectPair() {
        const SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("no connection");
        const SOCKET server = accept(listener, nullptr, nullptr);
        opened.push_back(server);
        return {client, server};
    }

    bool started = false;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in at{};
    std::vector<SOCKET> opened;
};

// The exit's cut: a receive that waits on the socket's own handle ends at the shutdown through the
// copy; once that handle is closed and its number taken by another socket, the copy's shutdown
// reaches the old socket only.
TEST_F(SocketCopy, ShutsDownItsSocketAndNoOther) {
    ASSERT_TRUE(started);
    const auto [client, server] = connectPair();
    const std::intptr_t copy = platform::copySocket(static_cast<std::intptr_t>(client));
    ASSERT_NE(copy, -1);
    // A receive that the shutdown leaves waiting fails the test instead of holding it.
    const DWORD patience = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
    int received = 1;
    std::thread receiver([&, client = client] {
        char byte;
        received = recv(client, &byte, 1, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cut = std::chrono::steady_clock::now();
    platform::shutDownSocket(copy);
    receiver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(2));
    EXPECT_LE(received, 0);
    char byte;
    EXPECT_EQ(recv(server, &byte, 1, 0), 0) << "the server sees the end";

    closesocket(client);
    const auto [newcomer, newcomersServer] = connectPair();
    opened.push_back(newcomer);
    platform::shutDownSocket(copy);
    EXPECT_EQ(send(newcomer, "x", 1, 0), 1);
    EXPECT_EQ(recv(newcomersServer, &byte, 1, 0), 1);
    platform::closeSocketCopy(copy);
}

class SystemDisk : public WindowsPlatform {
protected:
    platform::Disk& disk = platform::systemDisk();
};

TEST_F(SystemDisk, WritesAtPositionsBeyondFourGibibytes) {
    const std::string path = file("großes Spiel.bin");
    const std::intptr_t handle = disk.createForWrite(path);
    ASSERT_NE(handle, -1);
    constexpr std::int64_t high = (std::int64_t{1} << 32) + 7;
    EXPECT_TRUE(disk.writeAt(handle, "low", 3, 7));
    EXPECT_TRUE(disk.writeAt(handle, "high", 4, high));
    disk.closeFile(handle);

    EXPECT_EQ(fs::file_size(fs::u8path(path)), static_cast<std::uintmax_t>(high + 4));
    EXPECT_EQ(readAt(path, 7, 3), "low");
    EXPECT_EQ(readAt(path, high, 4), "high");
}

TEST_F(SystemDisk, OpeningKeepsAFilesBytesAndCreatingEmptiesIt) {
    const std::string kept = file("kept.bin");
    const std::string emptied = file("emptied.bin");
    write(kept, "0123456789");
    write(emptied, "old bytes");

    const std::intptr_t opened = disk.openForPositionalWrite(kept);
    ASSERT_NE(opened, -1);
    EXPECT_TRUE(disk.writeAt(opened, "ab", 2, 3));
    disk.closeFile(opened);
    const std::intptr_t created = disk.createForWrite(emptied);
    ASSERT_NE(created, -1);
    disk.closeFile(created);

    EXPECT_EQ(read(kept), "012ab56789");
    EXPECT_EQ(read(emptied), "");
}

TEST_F(SystemDisk, ReservedBytesReadAsZerosAndForceSucceeds) {
    const std::string path = file("reserviert.bin");
    write(path, "abc");
    const std::string filler(4 * 1024 * 1024, '\0');

    const std::intptr_t handle = disk.openForPositionalWrite(path);
    ASSERT_NE(handle, -1);
    EXPECT_TRUE(disk.reserveAt(handle, filler.data(), filler.size(), 3));
    EXPECT_TRUE(disk.force(handle));
    disk.closeFile(handle);

    EXPECT_EQ(read(path), "abc" + filler);
}

// The resume file's save: the new document written and forced beside the old one, then renamed
// over it.
TEST_F(SystemDisk, ASaveReplacesTheOldDocumentInOneStep) {
    const std::string document = file("Spielstand ü.json");
    const std::string written = document + ".tmp";
    write(document, "old");

    const std::intptr_t handle = disk.createForWrite(written);
    ASSERT_NE(handle, -1);
    EXPECT_TRUE(disk.writeAt(handle, "new", 3, 0));
    EXPECT_TRUE(disk.force(handle));
    disk.closeFile(handle);
    EXPECT_TRUE(disk.replace(written, document));
    EXPECT_TRUE(disk.forceFolderOf(document));

    EXPECT_EQ(read(document), "new");
    EXPECT_FALSE(exists(written));
}

TEST_F(SystemDisk, RemoveDeletesTheFile) {
    const std::string path = file("überflüssig.bin");
    write(path, "x");
    disk.remove(path);
    EXPECT_FALSE(exists(path));
}

TEST_F(SystemDisk, FailuresAreAnswered) {
    write(file("document"), "old");
    for (const std::intptr_t opened : {disk.openForPositionalWrite(file("missing.bin")),
                                       disk.createForWrite(file("missing folder\\new.bin"))}) {
        EXPECT_EQ(opened, -1);
        disk.closeFile(opened);
    }
    EXPECT_FALSE(disk.replace(file("missing.tmp"), file("document")));
    EXPECT_EQ(read(file("document")), "old");

    HANDLE readOnly = CreateFileW(fs::u8path(file("document")).wstring().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(disk.writeAt(reinterpret_cast<std::intptr_t>(readOnly), "new", 3, 0));
    CloseHandle(readOnly);
}

TEST_F(SystemDisk, FreeSpaceIsWhatTheFoldersDiskHasAvailable) {
    const std::optional<std::uint64_t> free = disk.freeSpace(folder.u8string());
    const fs::space_info seen = fs::space(folder);
    ASSERT_TRUE(free);
    // Others write to the same disk meanwhile.
    constexpr std::uint64_t slack = std::uint64_t{1} << 30;
    EXPECT_LE(*free, seen.available + slack);
    EXPECT_GE(*free + slack, seen.available);
    EXPECT_LT(*free, seen.capacity);

    EXPECT_EQ(disk.freeSpace(file("fehlt")), std::nullopt);
}

TEST_F(SystemDisk, AnEntryIsWhatStandsThereSeenWithoutOpeningItsBytes) {
    using Kind = platform::Disk::Entry::Kind;
    constexpr std::uint64_t large = (std::uint64_t{1} << 32) + 3;
    write(file("plain"), "0123456789");
    const std::intptr_t sized = disk.createForWrite(file("groß"));
    ASSERT_NE(sized, -1);
    ASSERT_TRUE(disk.writeAt(sized, "end", 3, static_cast<std::int64_t>(large) - 3));
    disk.closeFile(sized);
    fs::create_directory(folder / "Ordner");
    write(file("gesperrt"), "locked");
    // Another program's handle that shares nothing.
    HANDLE exclusive =
        CreateFileW(fs::u8path(file("gesperrt")).wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);

    const struct {
        std::string path;
        Kind kind;
        std::uint64_t size;
    } table[] = {
        {file("fehlt"), Kind::Absent, 0},        {file("fehlt\\tiefer"), Kind::Absent, 0},
        {file("plain\\unter"), Kind::Absent, 0}, {file("plain"), Kind::File, 10},
        {file("groß"), Kind::File, large},       {file("gesperrt"), Kind::File, 6},
        {file("Ordner"), Kind::Other, 0},        {"\\\\.\\NUL", Kind::Other, 0},
        {file("ungültig*?"), Kind::Unknown, 0}, // a name that the system refuses
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        const platform::Disk::Entry entry = disk.entryAt(row.path);
        EXPECT_EQ(entry.kind, row.kind);
        EXPECT_EQ(entry.size, row.size);
    }
    CloseHandle(exclusive);
}

TEST_F(SystemDisk, CreatingNewMakesAnEmptyFileForPositionalWrites) {
    const std::string path = file("neu.bin");
    const std::intptr_t created = disk.createNew(path);
    ASSERT_NE(created, -1);
    EXPECT_EQ(fs::file_size(fs::u8path(path)), 0u);
    EXPECT_TRUE(disk.writeAt(created, "new", 3, 2));
    disk.closeFile(created);
    EXPECT_EQ(read(path), std::string("\0\0new", 5));
}

TEST_F(SystemDisk, NothingIsCreatedOverWhatStandsAndOnlyAFileIsOpenedForWrites) {
    write(file("alt.bin"), "old");
    fs::create_directory(folder / "Ordner");
    for (const char* name : {"alt.bin", "Ordner", "fehlt\\neu.bin"}) {
        SCOPED_TRACE(name);
        const std::intptr_t created = disk.createNew(file(name));
        EXPECT_EQ(created, -1);
        disk.closeFile(created);
    }
    EXPECT_EQ(read(file("alt.bin")), "old");
    EXPECT_TRUE(fs::is_directory(folder / "Ordner"));
    EXPECT_FALSE(exists(file("fehlt")));

    for (const std::string& path : {file("Ordner"), std::string("\\\\.\\NUL")}) {
        SCOPED_TRACE(path);
        const std::intptr_t opened = disk.openForPositionalWrite(path);
        EXPECT_EQ(opened, -1);
        disk.closeFile(opened);
    }
}

// A target file is opened without delete sharing: while it is open nobody can take it from its
// path, so the path names it until it is closed.
TEST_F(SystemDisk, APathNamesTheOpenFileThatItLeadsToAndNoOtherCanTakeItsPlace) {
    const std::string path = file("offen.bin");
    const std::intptr_t opened = disk.createNew(path);
    ASSERT_NE(opened, -1);
    write(file("anderes.bin"), "other");
    fs::create_directory(folder / "Ordner");

    EXPECT_TRUE(disk.pathNamesFile(path, opened));
    for (const std::string& other : {file("anderes.bin"), file("fehlt"), file("Ordner")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(disk.pathNamesFile(other, opened));
    }
    const std::wstring wide = fs::u8path(path).wstring();
    const std::wstring moved = fs::u8path(file("verschoben.bin")).wstring();
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(MoveFileExW(wide.c_str(), moved.c_str(), 0));
    EXPECT_FALSE(MoveFileExW(fs::u8path(file("anderes.bin")).wstring().c_str(), wide.c_str(),
                             MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(disk.pathNamesFile(path, opened));
    disk.closeFile(opened);

    const std::intptr_t other = disk.openForPositionalWrite(file("anderes.bin"));
    ASSERT_NE(other, -1);
    EXPECT_FALSE(disk.pathNamesFile(path, other));
    disk.closeFile(other);
}

TEST_F(SystemDisk, CuttingKeepsTheFirstBytes) {
    const std::string path = file("gekürzt.bin");
    constexpr std::int64_t large = (std::int64_t{1} << 32) + 2;
    write(path, "0123456789");
    const std::intptr_t handle = disk.openForPositionalWrite(path);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(disk.writeAt(handle, "tail", 4, large + 5));

    EXPECT_TRUE(disk.cut(handle, large));
    EXPECT_EQ(fs::file_size(fs::u8path(path)), static_cast<std::uintmax_t>(large));
    EXPECT_TRUE(disk.cut(handle, 4));
    disk.closeFile(handle);
    EXPECT_EQ(fs::file_size(fs::u8path(path)), 4u);
    EXPECT_EQ(readAt(path, 0, 4), "0123");
}

// INSTALL's copy: the installer read through a handle that holds it, the copy created for the user
// alone.
TEST_F(SystemDisk, ReadsAtPositionsBeyondFourGibibytesAndTellsTheEnd) {
    const std::string path = file("Installer groß");
    constexpr std::int64_t high = (std::int64_t{1} << 32) + 5;
    const std::intptr_t written = disk.createForWrite(path);
    ASSERT_NE(written, -1);
    ASSERT_TRUE(disk.writeAt(written, "0123456789", 10, 0));
    ASSERT_TRUE(disk.writeAt(written, "end", 3, high));
    disk.closeFile(written);

    const std::intptr_t held = disk.openUnreplaceable(path);
    ASSERT_NE(held, -1);
    char bytes[8] = {};
    EXPECT_EQ(disk.readAt(held, bytes, 4, 3), 4);
    EXPECT_EQ(std::string(bytes, 4), "3456");
    EXPECT_EQ(disk.readAt(held, bytes, sizeof bytes, high), 3);
    EXPECT_EQ(std::string(bytes, 3), "end");
    EXPECT_EQ(disk.readAt(held, bytes, sizeof bytes, high + 3), 0);
    disk.closeFile(held);
}

TEST_F(SystemDisk, OpensForReadingOnlyAFileThatNobodyElseCanChangeWhileItIsOpen) {
    const std::string path = file("Spiel Setup");
    write(path, "installer");
    const auto openedElsewhere = [&path](DWORD access) {
        HANDLE other = CreateFileW(fs::u8path(path).wstring().c_str(), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (other == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(other);
        return true;
    };

    const std::intptr_t held = disk.openUnreplaceable(path);
    ASSERT_NE(held, -1);
    EXPECT_FALSE(openedElsewhere(GENERIC_WRITE));
    EXPECT_FALSE(openedElsewhere(DELETE));
    EXPECT_TRUE(openedElsewhere(GENERIC_READ));
    disk.closeFile(held);

    // Another program's handle that lets others write: the file cannot be held against it.
    HANDLE writer = CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    fs::create_directory(folder / "Ordner");
    for (const std::string& refused : {path, file("Ordner"), file("fehlt"), std::string("\\\\.\\NUL")}) {
        SCOPED_TRACE(refused);
        const std::intptr_t opened = disk.openUnreplaceable(refused);
        EXPECT_EQ(opened, -1);
        disk.closeFile(opened);
    }
    CloseHandle(writer);
}

// The copy's access list names the user alone and takes nothing from its folder.
TEST_F(SystemDisk, CreatesAPrivateFileThatOnlyTheUserMayOpen) {
    const std::string path = file("Spiel Setup.exe");
    const std::intptr_t created = disk.createPrivate(path);
    ASSERT_NE(created, -1);
    EXPECT_TRUE(disk.writeAt(created, "copy", 4, 0));
    disk.closeFile(created);
    EXPECT_EQ(read(path), "copy");

    DWORD size = 0;
    const std::wstring wide = fs::u8path(path).wstring();
    GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<BYTE> descriptor(size);
    ASSERT_TRUE(GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* list = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &list, &defaulted));
    if (!(control & SE_DACL_PROTECTED) && underWine())
        GTEST_SKIP() << "wine keeps no access list of a file's own: it answers with one made from the "
                        "file's mode";
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_TRUE(present && list);
    ASSERT_EQ(list->AceCount, 1);
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(list, 0, &entry));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));

    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                         reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));

    const std::intptr_t again = disk.createPrivate(path);
    EXPECT_EQ(again, -1) << "created over what stands there";
    disk.closeFile(again);
    EXPECT_EQ(read(path), "copy");
}

// wine's WinVerifyTrust does not check a signer's chain: it answers "trusted" for a file signed
// by a CA that nothing trusts. Only its refusals are true answers, so no signed file is asserted
// as trusted here; the POSIX side's tests check the chain.
class CodeSignature : public WindowsPlatform {
protected:
    // A copy of the signed sample installer with the first byte of its first section changed,
    // which the signed digest covers.
    std::string changedAfterSigning() {
        std::string bytes = read(beside("signed\\sample_installer.exe"));
        const auto at = [&bytes](std::size_t offset) {
            std::uint32_t value = 0;
            for (std::size_t i = 4; i-- > 0;)
                value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
            return value;
        };
        const std::size_t optionalHeader = at(0x3c) + 24;
        constexpr std::size_t securityEntry = 112 + 4 * 8; // PE32+: data directories, fifth entry
        if (at(optionalHeader + securityEntry + 4) == 0)
            throw std::runtime_error("the signed sample installer carries no signature");
        const std::size_t firstSection = at(optionalHeader + 60); // where the headers end
        bytes.at(firstSection) ^= 0x01;
        const std::string path = file("geändert.exe");
        write(path, bytes);
        return path;
    }
};

TEST_F(CodeSignature, RefusesFilesThatAreNotSignedIntact) {
    const struct {
        const char* name;
        std::function<std::string()> make;
    } table[] = {
        {"unsigned",
         [this] {
             const std::string path = file("unsigniert.exe");
             write(path, read(beside("sample_installer.exe")));
             return path;
         }},
        {"changed after signing", [this] { return changedAfterSigning(); }},
        {"no program at all",
         [this] {
             const std::string path = file("kaputt.exe");
             write(path, "MZ but nothing after it");
             return path;
         }},
        {"missing", [this] { return file("fehlt.exe"); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(platform::verifyCodeSignature(row.make()));
    }
}

// The signed sample installer started for real. It leaves a mark (its own path and the number of
// its arguments, in UTF-16) at the path that FERRYMARK_INSTALLER_MARK names, which the started
// program inherits from this one.
class VerifiedStart : public WindowsPlatform {
protected:
    ~VerifiedStart() override { SetEnvironmentVariableW(markVariable, nullptr); }

    // A copy of the signed sample installer in the test's folder.
    std::string signedInstaller(const std::string& name) {
        const std::string path = file(name);
        write(path, read(beside("signed\\sample_installer.exe")));
        return path;
    }

    // Where the next started installer leaves its mark.
    std::string markAt(const std::string& name) {
        const std::string path = file(name);
        SetEnvironmentVariableW(markVariable, fs::u8path(path).wstring().c_str());
        return path;
    }

    // The mark's lines once it stands at path, or nothing after the wait.
    static std::optional<std::vector<std::wstring>> markWithin(const std::string& path, DWORD milliseconds) {
        const ULONGLONG until = GetTickCount64() + milliseconds;
        while (!exists(path)) {
            if (GetTickCount64() >= until)
                return std::nullopt;
            Sleep(50);
        }
        const std::string bytes = read(path);
        std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
        std::vector<std::wstring> lines;
        for (std::size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // A started installer marks within a few seconds even on a loaded machine; one that was
    // refused is given the same chance to show that it ran all the same.
    static constexpr DWORD startWait = 20000;
    static constexpr DWORD refusedWait = 2000;

private:
    static constexpr const wchar_t* markVariable = L"FERRYMARK_INSTALLER_MARK";
};

// wine's WinVerifyTrust does not check a signer's chain, so the sample's own CA counts as trusted
// there; Windows trusts it only when it is among the machine's roots.
TEST_F(VerifiedStart, StartsTheSignedInstallerWithNoArguments) {
    const std::string installer = signedInstaller("Spiel Setup ü.exe");
    if (!underWine() && !platform::verifyCodeSignature(installer))
        GTEST_SKIP() << "the sample installer's CA is not among this machine's trusted roots";
    const std::string mark = markAt("Marke");

    ASSERT_TRUE(platform::startVerifiedProgram(installer));

    const std::optional<std::vector<std::wstring>> lines = markWithin(mark, startWait);
    ASSERT_TRUE(lines) << "the installer left no mark";
    const std::vector<std::wstring> expected{fs::u8path(installer).wstring(), L"0"};
    EXPECT_EQ(*lines, expected);
}

TEST_F(VerifiedStart, RefusesWhatIsNotASignedFileThatItCanHoldAgainstWrites) {
    const std::string unsignedCopy = file("unsigniert.exe");
    write(unsignedCopy, read(beside("sample_installer.exe")));
    const std::string written = signedInstaller("beschrieben.exe");
    const std::string deleted = signedInstaller("gelöscht.exe");
    fs::create_directory(folder / "Ordner.exe");
    // Handles that another program holds open, sharing all they can, so that the start cannot
    // hold the file against writes. wine trusts the signed copies whatever their CA: it is not
    // their signature that refuses them.
    const auto heldBy = [](const std::string& path, DWORD access) {
        return CreateFileW(fs::u8path(path).wstring().c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE writer = heldBy(written, GENERIC_WRITE);
    HANDLE deleter = heldBy(deleted, DELETE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_NE(deleter, INVALID_HANDLE_VALUE);

    const struct {
        const char* name;
        std::string path;
    } table[] = {
        {"unsigned", unsignedCopy},
        {"open elsewhere for writing", written},
        {"open elsewhere for renaming or deleting", deleted},
        {"a folder", file("Ordner.exe")},
        {"missing", file("fehlt.exe")},
    };
    std::vector<std::string> marks;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        marks.push_back(markAt(std::string("Marke ") + row.name));
        EXPECT_FALSE(platform::startVerifiedProgram(row.path));
    }
    CloseHandle(writer);
    CloseHandle(deleter);
    const ULONGLONG until = GetTickCount64() + refusedWait;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const DWORD left = static_cast<DWORD>(until - std::min(until, GetTickCount64()));
        EXPECT_FALSE(markWithin(marks[i], left)) << table[i].name << " ran";
    }
}

// The start calls WinVerifyTrust and CreateProcessW through this program's imports while it
// holds the installer: a hook put in their place tries to open the installer as another
// program would, for writing and for renaming or deleting, then calls on.
class HeldDuringTheStart : public VerifiedStart {
protected:
    struct Attempt {
        const char* during;
        bool opened;
    };

    HeldDuringTheStart()
        : verifyTrust("wintrust.dll", "WinVerifyTrust", reinterpret_cast<void*>(&hookedVerifyTrust)),
          createProcess("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&hookedCreateProcess)) {
        realVerifyTrust = reinterpret_cast<decltype(realVerifyTrust)>(verifyTrust.original());
        realCreateProcess = reinterpret_cast<decltype(realCreateProcess)>(createProcess.original());
    }
    ~HeldDuringTheStart() override { attempts.clear(); }

    static inline std::wstring installer;
    static inline std::vector<Attempt> attempts;

private:
    // Puts replacement in this program's import slot of function from dll while it lives.
    class ImportHook {
    public:
        ImportHook(const char* dll, const char* function, void* replacement)
            : slot(importSlot(dll, function)) {
            if (!slot)
                throw std::runtime_error(std::string("this program does not import ") + function);
            saved = swap(replacement);
        }
        ~ImportHook() { swap(saved); }
        void* original() const { return saved; }

    private:
        static void** importSlot(const char* dll, const char* function) {
            auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
            const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
                base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
            const IMAGE_DATA_DIRECTORY& imports =
                headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
            for (auto* from = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
                 from->Name != 0; ++from) {
                if (_stricmp(reinterpret_cast<const char*>(base + from->Name), dll) != 0)
                    continue;
                auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + from->OriginalFirstThunk);
                auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + from->FirstThunk);
                for (; name->u1.AddressOfData != 0; ++name, ++address)
                    if (!IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) &&
                        std::strcmp(
                            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)
                                ->Name,
                            function) == 0)
                        return reinterpret_cast<void**>(&address->u1.Function);
            }
            return nullptr;
        }

        void* swap(void* replacement) {
            DWORD protection;
            VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
            void* before = *slot;
            *slot = replacement;
            VirtualProtect(slot, sizeof *slot, protection, &protection);
            return before;
        }

        void** slot;
        void* saved = nullptr;
    };

    static void tryToOpen(const char* during) {
        for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
            HANDLE opened =
                CreateFileW(installer.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            attempts.push_back({during, opened != INVALID_HANDLE_VALUE});
            if (opened != INVALID_HANDLE_VALUE)
                CloseHandle(opened);
        }
    }

    static LONG WINAPI hookedVerifyTrust(HWND window, GUID* action, LPVOID data) {
        tryToOpen("the signature check");
        return realVerifyTrust(window, action, data);
    }

    static BOOL WINAPI hookedCreateProcess(LPCWSTR application, LPWSTR commandLine,
                                           LPSECURITY_ATTRIBUTES processAttributes,
                                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                           LPVOID environment, LPCWSTR currentDirectory,
                                           LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
        tryToOpen("the process's creation");
        return realCreateProcess(application, commandLine, processAttributes, threadAttributes, inherit,
                                 flags, environment, currentDirectory, startup, process);
    }

    static inline decltype(&hookedVerifyTrust) realVerifyTrust = nullptr;
    static inline decltype(&hookedCreateProcess) realCreateProcess = nullptr;

    ImportHook verifyTrust;
    ImportHook createProcess;
};

TEST_F(HeldDuringTheStart, NoOtherProgramCanWriteRenameOrDeleteTheInstaller) {
    const std::string path = signedInstaller("Spiel Setup.exe");
    installer = fs::u8path(path).wstring();
    const std::string bytes = read(path);
    if (!underWine() && !platform::verifyCodeSignature(path))
        GTEST_SKIP() << "the sample installer's CA is not among this machine's trusted roots";
    attempts.clear();
    const std::string mark = markAt("Marke");

    ASSERT_TRUE(platform::startVerifiedProgram(path));

    ASSERT_TRUE(markWithin(mark, startWait)) << "the installer left no mark";
    std::vector<std::string> during;
    for (const Attempt& attempt : attempts) {
        during.push_back(attempt.during);
        EXPECT_FALSE(attempt.opened) << "opened during " << attempt.during;
    }
    EXPECT_NE(std::find(during.begin(), during.end(), "the signature check"), during.end());
    EXPECT_NE(std::find(during.begin(), during.end(), "the process's creation"), during.end());
    EXPECT_EQ(read(path), bytes);
}

// A reparse point (a symbolic link, a junction) where a target file or the installer should
// stand. wine 8 makes none: its CreateSymbolicLinkW answers TRUE and makes nothing, and it
// answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED; such a case skips with the reason.
class ReparsePoint : public VerifiedStart {
protected:
    static bool isReparsePoint(const std::string& path) {
        const DWORD attributes = GetFileAttributesW(fs::u8path(path).wstring().c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    // Empty once a symbolic link to target stands at path, else why none does. Windows lets a
    // user make one in developer mode or with a privilege.
    static std::string symbolicLink(const std::string& path, const std::string& target) {
        const BOOL made =
            CreateSymbolicLinkW(fs::u8path(path).wstring().c_str(), fs::u8path(target).wstring().c_str(),
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        const DWORD error = GetLastError();
        if (isReparsePoint(path))
            return {};
        return made ? "CreateSymbolicLinkW answered TRUE and made no reparse point"
                    : "CreateSymbolicLinkW failed with error " + std::to_string(error);
    }

    // Empty once path is a junction (a mount point) to the folder target, else why it is not.
    static std::string junction(const std::string& path, const std::string& target) {
        if (!CreateDirectoryW(fs::u8path(path).wstring().c_str(), nullptr))
            return "CreateDirectoryW failed with error " + std::to_string(GetLastError());
        HANDLE folder =
            CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder == INVALID_HANDLE_VALUE)
            return "the junction's folder cannot be opened: error " + std::to_string(GetLastError());
        // A mount point's reparse data: the names' offsets and lengths in bytes, then the
        // substitute name and the print name, each ending in a zero.
        const std::wstring substitute = L"\\??\\" + fs::u8path(target).wstring();
        const std::wstring print = fs::u8path(target).wstring();
        std::vector<WORD> names{0, static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                                static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                                static_cast<WORD>(print.size() * sizeof(wchar_t))};
        names.insert(names.end(), substitute.begin(), substitute.end());
        names.push_back(0);
        names.insert(names.end(), print.begin(), print.end());
        names.push_back(0);
        std::vector<BYTE> data(8 + names.size() * sizeof(WORD));
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        const WORD length = static_cast<WORD>(data.size() - 8);
        std::memcpy(data.data(), &tag, sizeof tag);
        std::memcpy(data.data() + 4, &length, sizeof length);
        std::memcpy(data.data() + 8, names.data(), names.size() * sizeof(WORD));
        DWORD returned = 0;
        const BOOL set = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                                         static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
        const DWORD error = GetLastError();
        CloseHandle(folder);
        if (isReparsePoint(path))
            return {};
        return set ? "FSCTL_SET_REPARSE_POINT answered TRUE and made no reparse point"
                   : "FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(error);
    }

    // What stands at path is not looked at, opened, read, created over or started as a file.
    void expectRefused(const std::string& path) {
        platform::Disk& disk = platform::systemDisk();
        EXPECT_EQ(disk.entryAt(path).kind, platform::Disk::Entry::Kind::Other);
        for (const std::intptr_t opened : {disk.openForPositionalWrite(path), disk.createNew(path),
                                           disk.openUnreplaceable(path), disk.createPrivate(path)}) {
            EXPECT_EQ(opened, -1);
            disk.closeFile(opened);
        }
        const std::string mark = markAt("Marke");
        EXPECT_FALSE(platform::startVerifiedProgram(path));
        EXPECT_FALSE(markWithin(mark, refusedWait)) << "what the link points at ran";
    }
};

// The link points at a signed installer, which wine would trust and start: only the refusal of
// the link keeps it from running.
TEST_F(ReparsePoint, ASymbolicLinkToAFileIsRefused) {
    const std::string target = signedInstaller("anderswo.exe");
    const std::string bytes = read(target);
    const std::string link = file("Verknüpfung.exe");
    const std::string missing = symbolicLink(link, target);
    if (!missing.empty())
        GTEST_SKIP() << "no symbolic link can be made here: " << missing;

    expectRefused(link);
    EXPECT_EQ(read(target), bytes);
    EXPECT_TRUE(isReparsePoint(link));
}

TEST_F(ReparsePoint, AJunctionToAFolderIsRefused) {
    fs::create_directory(folder / "Ziel");
    const std::string link = file("Abzweig.exe");
    const std::string missing = junction(link, file("Ziel"));
    if (!missing.empty())
        GTEST_SKIP() << "no junction can be made here: " << missing;

    expectRefused(link);
    EXPECT_TRUE(fs::is_empty(folder / "Ziel"));
    EXPECT_TRUE(isReparsePoint(link));
}

} // namespace
