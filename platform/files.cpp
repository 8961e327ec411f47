#include "platform/files.h"

#include "platform/errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

namespace {

constexpr size_t kSuffixLength = 6;             // the XXXXXX of mkostemp
constexpr uint32_t kErrInvalidHandleNumber = 6; // ERROR_INVALID_HANDLE
constexpr uint32_t kErrFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE

uint32_t file_error(int err) {
    return to_windows_error(err, ErrorSite::KernelObject);
}

// Reads (or writes) until size bytes are done, retrying interrupted calls. A
// read stops at the end of the file; a write that makes no progress is EIO.
// Answers the count done; *err receives 0 or the errno that stopped it.
template <bool Reading>
size_t transfer_all(int fd, std::conditional_t<Reading, char*, const char*> data, size_t size,
                    int* err) {
    size_t done = 0;
    *err = 0;
    while (done < size) {
        ssize_t n;
        if constexpr (Reading)
            n = ::read(fd, data + done, size - done);
        else
            n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *err = errno;
        else if (n == 0 && !Reading)
            *err = EIO;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool write_all(int fd, const std::string& bytes) {
    int err = 0;
    transfer_all<false>(fd, bytes.data(), bytes.size(), &err);
    if (err != 0)
        errno = err;
    return err == 0;
}

// Folder (with its trailing '/', or empty for the working folder) and name.
void split_path(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.find_last_of('/');
    *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_rewrite_name(const std::string& entry, const std::string& name) {
    if (entry.size() != name.size() + 1 + kSuffixLength ||
        entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.')
        return false;
    for (size_t i = name.size() + 1; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

uint32_t error_of(int err) {
    return to_windows_error(err, ErrorSite::File);
}

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// Opens without waiting for a FIFO's peer; reads and writes do not block yet.
int open_waitless(int folder, const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::openat(folder, path, flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether opens are first tried along paths without links: off for good when
// the kernel has no such open, and for tests.
std::atomic<bool> withoutLinksEnabled{true};

// The process's root folder, held open once it could be opened, for walks
// that must stay beneath it (the process never changes its root).
int root_folder() {
    static std::atomic<int> held{-1};
    int fd = held.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    fd = open_waitless(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return -1;
    int expected = -1;
    if (held.compare_exchange_strong(expected, fd, std::memory_order_acq_rel))
        return fd;
    ::close(fd); // another thread held it first
    return expected;
}

// Opens like open_waitless, but only along a path without links: -1 with
// ELOOP when a component of path is a symbolic link. -1 with ENOSYS when the
// system cannot open so (the open is then never tried again). resolve adds
// RESOLVE_ flags; with RESOLVE_BENEATH an absolute path is walked beneath the
// process's root, where a ".." that a rename or a mount elsewhere may have
// moved meanwhile fails with EAGAIN.
int open_waitless_without_links(int folder, const char* path, int flags, uint64_t resolve) {
    if (!withoutLinksEnabled.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    if ((resolve & RESOLVE_BENEATH) != 0 && path[0] == '/') {
        folder = root_folder();
        if (folder < 0)
            return -1;
        while (path[0] == '/')
            ++path;
    }
    // The C library has no wrapper for this call.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NONBLOCK);
    how.resolve = RESOLVE_NO_SYMLINKS | resolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG))
        withoutLinksEnabled.store(false, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

// The failures of the open without links after which the path is opened with
// links followed: a link met, or the open itself refused (an older kernel, a
// filter of system calls). Any other failure lies on the part of the path
// before the first link, and the usual open meets it the same way.
bool needs_open_with_links(int err) {
    return err == ELOOP || err == ENOSYS || err == E2BIG || err == EINVAL || err == EPERM ||
           err == EAGAIN || err == EXDEV;
}

// Makes reads and writes of a file opened with flags block.
void make_blocking(int fd, int flags) {
    // F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK, ...), so the
    // flags of the open itself without O_NONBLOCK are what the file must have:
    // no F_GETFL first, one system call less for every file opened.
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Opens without waiting for a FIFO's peer, then makes reads and writes block.
int open_now(int folder, const char* path, int flags, unsigned mode) {
    const int fd = open_waitless(folder, path, flags, mode);
    if (fd < 0 || (flags & O_PATH) != 0)
        return fd;
    make_blocking(fd, flags);
    return fd;
}

void fill_status(const struct stat& st, FileStatus* out) {
    out->regular = S_ISREG(st.st_mode);
    out->directory = S_ISDIR(st.st_mode);
    out->size = static_cast<uint64_t>(st.st_size);
    out->modified = static_cast<int64_t>(st.st_mtime);
    out->links = static_cast<uint64_t>(st.st_nlink);
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
}

} // namespace

// ---- File ----

int internal::native_handle(const File& file) {
    return file.fd_;
}

void internal::set_open_without_links(bool enabled) {
    withoutLinksEnabled.store(enabled, std::memory_order_relaxed);
}

File::~File() {
    close();
}

File::File(File&& other) noexcept
    : fd_(other.fd_), withoutLinks_(other.withoutLinks_),
      passedFolder_(std::move(other.passedFolder_)) {
    other.fd_ = -1;
    other.passedFolder_.clear();
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        withoutLinks_ = other.withoutLinks_;
        passedFolder_ = std::move(other.passedFolder_);
        other.fd_ = -1;
        other.passedFolder_.clear();
    }
    return *this;
}

uint32_t File::adopt(int fd) {
    close();
    withoutLinks_ = false;
    passedFolder_.clear();
    if (fd < 0)
        return error_of(errno);
    fd_ = fd;
    return 0;
}

uint32_t File::refuse() {
    close();
    return kErrInvalidParameter;
}

uint32_t File::open_read(const std::string& path) {
    if (has_nul(path))
        return refuse();
    return adopt(open_now(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY, 0));
}

uint32_t File::open_read(const std::string& path, FileStatus* out, bool withoutLinksFirst) {
    *out = FileStatus();
    if (has_nul(path))
        return refuse();
    close();
    const int flags = O_RDONLY | O_NOCTTY;
    int fd = withoutLinksFirst ? open_waitless_without_links(AT_FDCWD, path.c_str(), flags, 0) : -1;
    const bool withoutLinks = fd >= 0;
    if (fd < 0 && (!withoutLinksFirst || needs_open_with_links(errno)))
        fd = open_waitless(AT_FDCWD, path.c_str(), flags, 0);
    return adopt_with_status(fd, withoutLinks, out);
}

uint32_t File::adopt_with_status(int fd, bool withoutLinks, FileStatus* out) {
    uint32_t error = adopt(fd);
    withoutLinks_ = withoutLinks;
    if (error == 0)
        error = status(out);
    if (error != 0) {
        close();
        return error;
    }
    // Reads of a regular file never wait for a peer, so its non-blocking open
    // changes nothing for them: only other kinds of file are made to block.
    if (!out->regular)
        make_blocking(fd_, O_RDONLY | O_NOCTTY);
    return 0;
}

uint32_t File::open_read_through(const std::string& path, const std::string& folder,
                                 FileStatus* out) {
    *out = FileStatus();
    const size_t slash = folder.find_last_of('/');
    const size_t dirSize = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view name = std::string_view(folder).substr(dirSize);
    if (has_nul(path) || has_nul(folder) || name.empty() || name == "." || name == ".." ||
        path.size() <= dirSize || path.compare(0, dirSize, folder, 0, dirSize) != 0)
        return open_read(path, out);
    close();
    thread_local std::string walk;
    walk.assign(folder);
    walk += "/../";
    walk.append(path, dirSize, std::string::npos);
    const int fd =
        open_waitless_without_links(AT_FDCWD, walk.c_str(), O_RDONLY | O_NOCTTY, RESOLVE_BENEATH);
    if (fd < 0)
        return open_read(path, out);
    const uint32_t error = adopt_with_status(fd, true, out);
    if (error == 0)
        passedFolder_ = folder;
    return error;
}

uint32_t File::open_entry(const std::string& path) {
    if (has_nul(path))
        return refuse();
    return adopt(open_now(AT_FDCWD, path.c_str(), O_PATH, 0));
}

uint32_t File::open_folder(const std::string& path) {
    if (has_nul(path))
        return refuse();
    return adopt(open_now(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY, 0));
}

uint32_t File::create(const std::string& path, Create how, unsigned mode) {
    if (has_nul(path))
        return refuse();
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | (how == Create::New ? O_EXCL : O_TRUNC);
    return adopt(open_now(AT_FDCWD, path.c_str(), flags, mode));
}

uint32_t File::create_in(const File& folder, const std::string& name, unsigned mode) {
    if (has_nul(name) || name.empty())
        return refuse();
    if (!folder.is_open())
        return refuse();
    return adopt(
        open_now(folder.fd_, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY, mode));
}

uint32_t File::close() {
    if (fd_ < 0)
        return 0;
    passedFolder_.clear();
    const int rc = ::close(fd_);
    fd_ = -1;
    // After EINTR the descriptor is gone all the same on this system.
    return rc == 0 || errno == EINTR ? 0 : error_of(errno);
}

uint32_t File::status(FileStatus* out) const {
    *out = FileStatus();
    struct stat st;
    if (fd_ < 0)
        return kErrInvalidParameter;
    if (::fstat(fd_, &st) != 0)
        return error_of(errno);
    fill_status(st, out);
    return 0;
}

std::string File::real_path() const {
    if (fd_ < 0)
        return std::string();
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

size_t File::read(void* buffer, size_t size, uint32_t* error) {
    int err = EBADF;
    const size_t done =
        fd_ < 0 ? 0 : transfer_all<true>(fd_, static_cast<char*>(buffer), size, &err);
    if (error != nullptr)
        *error = err == 0 ? 0 : fd_ < 0 ? kErrInvalidParameter : error_of(err);
    return done;
}

size_t File::write(const void* data, size_t size, uint32_t* error) {
    int err = EBADF;
    const size_t done =
        fd_ < 0 ? 0 : transfer_all<false>(fd_, static_cast<const char*>(data), size, &err);
    if (error != nullptr)
        *error = err == 0 ? 0 : fd_ < 0 ? kErrInvalidParameter : error_of(err);
    return done;
}

uint32_t File::truncate(uint64_t size) {
    if (fd_ < 0)
        return kErrInvalidParameter;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : error_of(errno);
}

// ---- by path ----

std::string real_path(const std::string& path) {
    // The entry opened once and its place asked of the kernel: realpath(3)
    // reads every component of the path as a link, one call each, and the web
    // server asks for this on every file it serves. When the open fails (no
    // such entry, or no descriptor left) realpath(3), which needs none, answers.
    File entry;
    if (entry.open_entry(path) == 0) {
        std::string text = entry.real_path();
        if (!text.empty())
            return text;
    }
    if (has_nul(path))
        return std::string();
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string text = resolved;
    std::free(resolved);
    return text;
}

namespace {

// The status of the entry that path names, its last component followed when
// it is a link or not: 0, or the Windows number of the failure.
uint32_t entry_status(const std::string& path, bool followLink, struct stat* st) {
    if (has_nul(path))
        return kErrInvalidParameter;
    if ((followLink ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) != 0)
        return error_of(errno);
    return 0;
}

} // namespace

uint32_t path_status(const std::string& path, FileStatus* out) {
    *out = FileStatus();
    struct stat st;
    const uint32_t error = entry_status(path, true, &st);
    if (error == 0)
        fill_status(st, out);
    return error;
}

uint32_t link_status(const std::string& path, bool* link) {
    struct stat st;
    const uint32_t error = entry_status(path, false, &st);
    *link = error == 0 && S_ISLNK(st.st_mode);
    return error;
}

uint32_t remove_file(const std::string& path) {
    if (has_nul(path))
        return kErrInvalidParameter;
    return ::unlink(path.c_str()) == 0 ? 0 : error_of(errno);
}

uint32_t rename_file(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to))
        return kErrInvalidParameter;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : error_of(errno);
}

bool file_accessible(const std::string& path, int mode) {
    return !has_nul(path) && ::access(path.c_str(), mode & (R_OK | W_OK | X_OK)) == 0;
}

uint32_t replace_file(const std::string& path, const std::string& bytes, unsigned new_mode) {
    std::string temp = path + "." + std::string(kSuffixLength, 'X');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return file_error(errno);
    // Held until the file is renamed or removed: a sweep of another process
    // leaves a rewrite in progress alone.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    int err = 0;
    if (!write_all(fd, bytes))
        err = errno ? errno : EIO;
    struct stat st;
    const mode_t mode =
        ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(new_mode);
    if (err == 0 && ::fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(temp.c_str());
    if (::close(fd) != 0 && err == 0)
        err = errno; // the content may not have reached the disk
    if (err != 0)
        return file_error(err);
    std::string dir, name;
    split_path(path, &dir, &name);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

bool list_folder(const std::string& folder, std::vector<FolderEntry>* entries) {
    entries->clear();
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr)
        return false;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry entry;
        entry.name = name;
        struct stat st;
        if (::lstat((prefix + name).c_str(), &st) == 0) {
            entry.regular = S_ISREG(st.st_mode);
            entry.directory = S_ISDIR(st.st_mode);
            entry.modified = static_cast<int64_t>(st.st_mtime);
            entry.size = entry.regular ? static_cast<uint64_t>(st.st_size) : 0;
        }
        entries->push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

bool name_matches(const std::string& mask, const std::string& name) {
    return ::fnmatch(mask.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

size_t remove_abandoned_rewrites(const std::string& path) {
    std::string dir, name;
    split_path(path, &dir, &name);
    if (name.empty())
        return 0;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return 0;
    std::vector<std::string> candidates;
    while (dirent* e = ::readdir(d))
        if (is_rewrite_name(e->d_name, name))
            candidates.push_back(dir + e->d_name);
    ::closedir(d);
    size_t removed = 0;
    for (const std::string& candidate : candidates) {
        int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        // Only regular files that no rewrite holds.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(candidate.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

std::FILE* create_new_file(const std::string& path, int* error, bool* exists) {
    int err = 0;
    std::FILE* file = nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
    } else if (!(file = ::fdopen(fd, "wb"))) {
        err = errno;
        ::close(fd);
    }
    if (error)
        *error = err;
    if (exists)
        *exists = err == EEXIST;
    return file;
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

uint32_t open_shared_file(const std::string& path, bool create_always, int* fd) {
    *fd = kNoFile;
    if (path.empty())
        return kErrFileNotFound;
    // Not emptied at open: whatever stands at path is checked first.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (create_always)
        flags |= O_CREAT;
    int f;
    do {
        f = ::open(path.c_str(), flags, 0600);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        const int err = errno;
        // A link (ELOOP under O_NOFOLLOW) or a folder is refused as Windows refuses
        // a path it may not open.
        if (err == ELOOP || err == EISDIR)
            return kErrAccessDenied;
        if (err == ENAMETOOLONG)
            return kErrFilenameTooLong;
        return file_error(err);
    }
    struct stat st;
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return kErrAccessDenied;
    }
    if (create_always && st.st_size != 0 && ::ftruncate(f, 0) != 0) {
        const int err = errno;
        ::close(f);
        return file_error(err);
    }
    const int status = ::fcntl(f, F_GETFL);
    if (status >= 0)
        ::fcntl(f, F_SETFL, status & ~O_NONBLOCK);
    *fd = f;
    return 0;
}

uint32_t sync_shared_file(int fd) {
    if (fd < 0)
        return kErrInvalidHandleNumber;
    return ::fsync(fd) == 0 ? 0 : file_error(errno);
}

uint32_t close_shared_file(int fd) {
    if (fd < 0)
        return kErrInvalidHandleNumber;
    // The descriptor is gone after close whatever it answers, EINTR included.
    return ::close(fd) == 0 || errno == EINTR ? 0 : file_error(errno);
}

} // namespace platform
