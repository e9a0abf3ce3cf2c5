// A file system over a folder that behaves like a disk whose power can be cut: it holds every
// byte written to a file in memory until that file is forced (fsync, fdatasync), and only then
// writes it into the folder. Metadata changes (create, rename, truncate, a write that extends a
// file, fallocate, unlink) reach the folder at once, as a journaling file system commits them,
// and a file renamed over an existing one is written out with the rename, as ext4 does. Killing
// the process (SIGKILL) is the power cut: what was never forced is gone, the folder holds what
// the disk would.
//
// It can also fail a force as a disk does whose write-back has failed, the way Linux reports it:
// setting the extended attribute "user.fail_next_force" on a file makes its next fsync or
// fdatasync fail with EIO and lose the file's unforced bytes (the folder keeps what it held),
// and the force after that succeeds.
//
//     power_cut_fs <folder> <mount point>
//
// It runs in the foreground and single-threaded until it is killed or unmounted.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr off_t pageSize = 4096;
using Page = std::array<char, pageSize>;

std::string root;
// The unforced pages of each file, by its path in the mount, each a whole page image.
std::map<std::string, std::map<off_t, Page>> unforced;
// The files, by their paths in the mount, whose next force fails.
std::set<std::string> failingForce;
const char* const failNextForce = "user.fail_next_force";

std::string backing(const char* path) {
    return root + path;
}

int failure() {
    return -errno;
}

// Writes the file's unforced pages into the folder, never past the file's present size.
int writeOut(const std::string& path, int fd) {
    const auto found = unforced.find(path);
    if (found == unforced.end())
        return 0;
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return failure();
    for (const auto& [index, page] : found->second) {
        const off_t at = index * pageSize;
        const off_t length = std::min<off_t>(pageSize, status.st_size - at);
        if (length > 0 && ::pwrite(fd, page.data(), static_cast<size_t>(length), at) != length)
            return failure();
    }
    unforced.erase(found);
    return 0;
}

int writeOut(const std::string& path) {
    if (unforced.count(path) == 0)
        return 0;
    const int fd = ::open(backing(path.c_str()).c_str(), O_WRONLY);
    if (fd == -1)
        return failure();
    const int result = writeOut(path, fd);
    ::close(fd);
    return result;
}

// Forgets the unforced bytes at and past size.
void cut(const std::string& path, off_t size) {
    const auto found = unforced.find(path);
    if (found == unforced.end())
        return;
    auto& pages = found->second;
    pages.erase(pages.lower_bound((size + pageSize - 1) / pageSize), pages.end());
    if (size % pageSize != 0) {
        const auto partial = pages.find(size / pageSize);
        if (partial != pages.end())
            std::fill(partial->second.begin() + size % pageSize, partial->second.end(), '\0');
    }
}

void* onInit(fuse_conn_info* connection, fuse_config* config) {
    // Every write must come here as it is made, not when the kernel's cache lets it go.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int onGetattr(const char* path, struct stat* status, fuse_file_info*) {
    return ::lstat(backing(path).c_str(), status) == 0 ? 0 : failure();
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    DIR* folder = ::opendir(backing(path).c_str());
    if (!folder)
        return failure();
    while (const dirent* entry = ::readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(folder);
    return 0;
}

int onMkdir(const char* path, mode_t mode) {
    return ::mkdir(backing(path).c_str(), mode) == 0 ? 0 : failure();
}

int onRmdir(const char* path) {
    return ::rmdir(backing(path).c_str()) == 0 ? 0 : failure();
}

int onUnlink(const char* path) {
    if (::unlink(backing(path).c_str()) != 0)
        return failure();
    unforced.erase(path);
    failingForce.erase(path);
    return 0;
}

int onRename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0)
        return -EINVAL;
    struct stat status;
    if (::lstat(backing(to).c_str(), &status) == 0) {
        if (const int result = writeOut(from))
            return result;
    }
    if (::rename(backing(from).c_str(), backing(to).c_str()) != 0)
        return failure();
    unforced.erase(to);
    const auto moved = unforced.find(from);
    if (moved != unforced.end()) {
        unforced[to] = std::move(moved->second);
        unforced.erase(from);
    }
    return 0;
}

int onTruncate(const char* path, off_t size, fuse_file_info* file) {
    const int result =
        file ? ::ftruncate(static_cast<int>(file->fh), size) : ::truncate(backing(path).c_str(), size);
    if (result != 0)
        return failure();
    cut(path, size);
    return 0;
}

int onChmod(const char* path, mode_t mode, fuse_file_info*) {
    return ::chmod(backing(path).c_str(), mode) == 0 ? 0 : failure();
}

int onChown(const char* path, uid_t user, gid_t group, fuse_file_info*) {
    return ::lchown(backing(path).c_str(), user, group) == 0 ? 0 : failure();
}

int onUtimens(const char* path, const timespec times[2], fuse_file_info*) {
    return ::utimensat(AT_FDCWD, backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failure();
}

int onOpen(const char* path, fuse_file_info* file) {
    // Opened for reading too: a partly written page is completed from the folder.
    const int flags = (file->flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    const int fd = ::open(backing(path).c_str(), flags | (file->flags & O_TRUNC));
    if (fd == -1)
        return failure();
    if (file->flags & O_TRUNC)
        cut(path, 0);
    file->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int onCreate(const char* path, mode_t mode, fuse_file_info* file) {
    const int fd = ::open(backing(path).c_str(), O_RDWR | O_CREAT | (file->flags & (O_TRUNC | O_EXCL)), mode);
    if (fd == -1)
        return failure();
    cut(path, 0);
    file->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int onRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
    if (got < 0)
        return failure();
    const auto found = unforced.find(path);
    if (found == unforced.end())
        return static_cast<int>(got);
    const off_t end = offset + got;
    for (auto page = found->second.lower_bound(offset / pageSize);
         page != found->second.end() && page->first * pageSize < end; ++page) {
        const off_t from = std::max(offset, page->first * pageSize);
        const off_t to = std::min(end, (page->first + 1) * pageSize);
        std::memcpy(buffer + (from - offset), page->second.data() + (from - page->first * pageSize),
                    static_cast<size_t>(to - from));
    }
    return static_cast<int>(got);
}

int onWrite(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return failure();
    const off_t end = offset + static_cast<off_t>(size);
    // The new size is metadata: it is on the disk at once, the bytes are not.
    if (end > status.st_size && ::ftruncate(fd, end) != 0)
        return failure();
    auto& pages = unforced[path];
    for (off_t index = offset / pageSize; index * pageSize < end; ++index) {
        auto [page, fresh] = pages.try_emplace(index);
        if (fresh) {
            page->second.fill('\0');
            if (::pread(fd, page->second.data(), pageSize, index * pageSize) < 0)
                return failure();
        }
        const off_t from = std::max(offset, index * pageSize);
        const off_t to = std::min(end, (index + 1) * pageSize);
        std::memcpy(page->second.data() + (from - index * pageSize), data + (from - offset),
                    static_cast<size_t>(to - from));
    }
    return static_cast<int>(size);
}

int onFsync(const char* path, int, fuse_file_info* file) {
    if (failingForce.erase(path) > 0) {
        unforced.erase(path);
        return -EIO;
    }
    return writeOut(path, static_cast<int>(file->fh));
}

int onSetxattr(const char* path, const char* name, const char*, size_t, int) {
    if (std::strcmp(name, failNextForce) != 0)
        return -ENOTSUP;
    failingForce.insert(path);
    return 0;
}

// Folder entries are on the disk as soon as they change.
int onFsyncdir(const char*, int, fuse_file_info*) {
    return 0;
}

int onFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* file) {
    if (mode != 0)
        return -EOPNOTSUPP;
    return ::fallocate(static_cast<int>(file->fh), 0, offset, length) == 0 ? 0 : failure();
}

int onRelease(const char*, fuse_file_info* file) {
    ::close(static_cast<int>(file->fh));
    return 0;
}

int onStatfs(const char*, struct statvfs* status) {
    return ::statvfs(root.c_str(), status) == 0 ? 0 : failure();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <mount point>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    fuse_operations operations{};
    operations.init = onInit;
    operations.getattr = onGetattr;
    operations.readdir = onReaddir;
    operations.mkdir = onMkdir;
    operations.rmdir = onRmdir;
    operations.unlink = onUnlink;
    operations.rename = onRename;
    operations.truncate = onTruncate;
    operations.chmod = onChmod;
    operations.chown = onChown;
    operations.utimens = onUtimens;
    operations.open = onOpen;
    operations.create = onCreate;
    operations.read = onRead;
    operations.write = onWrite;
    operations.fsync = onFsync;
    operations.setxattr = onSetxattr;
    operations.fsyncdir = onFsyncdir;
    operations.fallocate = onFallocate;
    operations.release = onRelease;
    operations.statfs = onStatfs;
    char* arguments[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[2], nullptr};
    return fuse_main(4, arguments, &operations, nullptr);
}
