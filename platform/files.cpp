#include "platform/files.h"

#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr size_t kSuffixLength = 6;             // the XXXXXX of mkostemp
constexpr uint32_t kErrInvalidHandleNumber = 6; // ERROR_INVALID_HANDLE
constexpr uint32_t kErrFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE

uint32_t file_error(int err) {
    return to_windows_error(err, ErrorSite::KernelObject);
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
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

} // namespace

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
            entry.modified = static_cast<int64_t>(st.st_mtime);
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
