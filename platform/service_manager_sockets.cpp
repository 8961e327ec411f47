// The Unix sockets of a service record: the control socket where the running
// service answers controls, and the hand-over socket where a start learns how
// its service process came up. Each connection carries one line each way.
#include "platform/internal/service_manager.h"

#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::scm {

namespace {

// The longest line a connection may carry.
constexpr size_t kMaxLine = 4096;

// The address of dir/name; a path too long for sun_path goes through an open
// descriptor of the folder (/proc/self/fd/<n>/name), which dir_fd then holds.
bool socket_address(const std::string& dir, const char* name, sockaddr_un& addr, int& dir_fd) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    dir_fd = -1;
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof(addr.sun_path)) {
        dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            return false;
        path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
        if (path.size() >= sizeof(addr.sun_path)) {
            ::close(dir_fd);
            dir_fd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A new Unix stream socket of the given flags on which ready (with the
// address of dir/name) succeeded: the socket, or -1 with errno in err.
template <class Ready>
int socket_at(const std::string& dir, const char* name, int flags, int& err, Ready ready) {
    sockaddr_un addr;
    int dir_fd;
    if (!socket_address(dir, name, addr, dir_fd)) {
        err = errno;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0 || !ready(fd, addr)) {
        err = errno;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (dir_fd >= 0)
        ::close(dir_fd);
    return fd;
}

} // namespace

int listen_at(const std::string& dir, const char* name, int& err) {
    remove_socket(dir, name);
    return socket_at(dir, name, SOCK_NONBLOCK, err, [](int fd, sockaddr_un& addr) {
        // Only the service's own user may connect (a STOP needs the rights of
        // whoever installed and started it).
        return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
               ::chmod(addr.sun_path, 0600) == 0 && ::listen(fd, 16) == 0;
    });
}

int connect_to(const std::string& dir, const char* name, int& err) {
    return socket_at(dir, name, 0, err, [](int fd, sockaddr_un& addr) {
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    });
}

void close_socket_fd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

void remove_socket(const std::string& dir, const char* name) {
    ::unlink((dir + "/" + name).c_str());
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int ms_until(uint64_t deadline_ms) {
    uint64_t now = monotonic_ms();
    return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

LineResult read_line(int fd, std::string& line, uint64_t deadline_ms) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, ms_until(deadline_ms));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return LineResult::TimedOut;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return LineResult::Closed;
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            return LineResult::Line;
        }
        if (line.size() > kMaxLine)
            return LineResult::Closed;
    }
}

} // namespace platform::scm
