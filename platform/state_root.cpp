#include "platform/state_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string::size_type pos = 0;
    while (true) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            break;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string make_private_dir(const std::string& path, bool make_parents) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return "no folder is named";
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return std::string("it cannot be examined: ") + std::strerror(errno);
        const std::string::size_type slash = dir.rfind('/');
        if (make_parents && slash != std::string::npos && slash > 0 &&
            !make_dirs(dir.substr(0, slash)))
            return std::string("its parent folder cannot be made: ") + std::strerror(errno);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::string("it cannot be made: ") + std::strerror(errno);
        if (::lstat(dir.c_str(), &st) != 0)
            return std::string("it cannot be examined: ") + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (st.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
               std::to_string(::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "its group or other users can write into it";
    if ((st.st_mode & 07777) == 0700)
        return std::string();
    // The mode is changed on the folder that was examined: opened without
    // following a link, and the same one, or its name was given to another in
    // between.
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR
                   ? std::string("it was replaced while it was examined")
                   : std::string("it cannot be opened: ") + std::strerror(errno);
    struct stat opened;
    std::string why;
    if (::fstat(fd, &opened) != 0)
        why = std::string("it cannot be examined: ") + std::strerror(errno);
    else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
             opened.st_uid != st.st_uid || opened.st_mode != st.st_mode)
        why = "it was replaced while it was examined";
    else if (::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0700) != 0)
        why = std::string("its mode cannot be made 0700: ") + std::strerror(errno);
    ::close(fd);
    return why;
}

namespace {

std::string default_root() {
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [] {
        // The system's folder when it is this user's, or when this user may make it.
        const std::string system_root = "/var/lib/vantrel_orvask";
        struct stat st;
        if (::lstat(system_root.c_str(), &st) == 0 ? st.st_uid == ::geteuid()
                                                   : ::mkdir(system_root.c_str(), 0700) == 0) {
            root = system_root;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        root = base + "/vantrel_orvask-" + std::to_string(::getuid());
    });
    return root;
}

// The folders that lead to path (absolute, without a trailing '/'), from the
// top down, path itself excluded: "/a/b/c" gives "/", "/a", "/a/b".
std::vector<std::string> folders_above(const std::string& path) {
    std::vector<std::string> out{"/"};
    for (std::string::size_type pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1))
        out.push_back(path.substr(0, pos));
    return out;
}

// Why a folder that leads to the root would let another user put a folder of
// theirs in the root's place: "" when none would. Whoever may write into a
// folder may rename or remove what it holds, unless the sticky bit keeps that
// to the entries' owners (as in /tmp); whoever owns it may change its mode. So
// every folder on the way, as named and as resolved (a link on the way leads
// through the folders of its target), must belong to the super-user or to
// this user, and be writable by nobody else or sticky. Folders that are still
// missing (made afterwards by this user) end the walk.
std::string unsafe_way_to(const std::string& root) {
    std::string absolute = root;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return std::string("the current folder cannot be named: ") + std::strerror(errno);
        absolute = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + absolute;
    }
    std::vector<std::string> way = folders_above(absolute);
    if (char* resolved = ::realpath(way.back().c_str(), nullptr)) {
        const std::string parent = resolved;
        std::free(resolved);
        for (const std::string& folder : folders_above(parent + "/x"))
            way.push_back(folder);
    }
    for (const std::string& folder : way) {
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) {
            if (errno == ENOENT)
                break;
            return "its parent folder '" + folder + "' cannot be examined: " + std::strerror(errno);
        }
        if (st.st_uid != 0 && st.st_uid != ::geteuid())
            return "its parent folder '" + folder + "' belongs to user " +
                   std::to_string(st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return "its parent folder '" + folder +
                   "' can be written by other users and has no sticky bit";
    }
    return std::string();
}

// Says once per process and folder why the root is refused.
void report_refused(const std::string& root, const std::string& why) {
    static std::mutex lock;
    static auto* reported = new std::set<std::string>;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!reported->insert(root).second)
            return;
    }
    const std::string text = "vantrel_orvask: the state folder '" + root + "' is refused, " + why +
                             "; nothing is read from it or written into it (remove it, or name a "
                             "folder of this user in VANTREL_ORVASK_ROOT)";
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    ::syslog(LOG_USER | LOG_ERR, "%s", text.c_str());
}

} // namespace

std::string state_root() {
    const char* env = std::getenv("VANTREL_ORVASK_ROOT");
    std::string root;
    if (env && *env) {
        root = env;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
    } else {
        root = default_root();
    }
    // The way is looked at before anything is made on it, and again once the
    // root is there: a folder made meanwhile by somebody else is refused too.
    std::string why = unsafe_way_to(root);
    if (why.empty())
        why = make_private_dir(root, true);
    if (why.empty())
        why = unsafe_way_to(root);
    if (why.empty())
        return root;
    report_refused(root, why);
    return std::string();
}

std::string state_dir(const std::string& sub) {
    const std::string root = state_root();
    if (root.empty())
        return std::string();
    std::string dir = root + "/" + sub;
    if (!make_dirs(dir, 0700))
        return std::string();
    return dir;
}

bool read_whole_file(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    out->clear();
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    int err = errno;
    ::close(fd);
    errno = err;
    return n == 0;
}

} // namespace platform
