#include "platform/state_root.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

std::string default_root() {
    static std::once_flag once;
    static std::string root;
    std::call_once(once, [] {
        const std::string system_root = "/var/lib/vantrel_orvask";
        if (make_dirs(system_root) && ::access(system_root.c_str(), W_OK | X_OK) == 0) {
            root = system_root;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        root = base + "/vantrel_orvask-" + std::to_string(::getuid());
        make_dirs(root, 0700);
    });
    return root;
}

} // namespace

std::string state_root() {
    const char* env = std::getenv("VANTREL_ORVASK_ROOT");
    if (env && *env) {
        std::string root = env;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        make_dirs(root);
        return root;
    }
    return default_root();
}

std::string state_dir(const std::string& sub) {
    std::string dir = state_root() + "/" + sub;
    make_dirs(dir);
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
