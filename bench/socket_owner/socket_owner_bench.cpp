// The owner of one loopback connection's other end, looked up while the
// kernel's TCP table is long.
//   socket_owner_bench <open connections> <closed connections> <lookups>
// Opens the connections on 127.0.0.1 (two sockets each), and makes and closes
// the closed ones (each leaves one socket in TIME_WAIT: the table grows past
// what the descriptor limit allows to keep open), then times lookups of the
// last open connection's peer and, as the floor of any scan of the kernel's
// text tables, reads of the whole /proc/net/tcp. Prints one line: the entries
// of /proc/net/tcp, the median and 99th percentile of a lookup in ms, the
// median of a table read in ms.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 ? ntohs(a.sin_port) : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <open connections> <closed connections> <lookups>\n",
                     argv[0]);
        return 2;
    }
    const int connections = std::atoi(argv[1]);
    const int closed = std::atoi(argv[2]);
    const int lookups = std::atoi(argv[3]);
    if (connections < 1 || closed < 0 || lookups < 1)
        return 2;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = static_cast<rlim_t>(2 * connections + 64);
    if (needed > limit.rlim_max) {
        std::fprintf(stderr, "%d open connections need %lu descriptors, the limit is %lu\n",
                     connections, static_cast<unsigned long>(needed),
                     static_cast<unsigned long>(limit.rlim_max));
        return 1;
    }
    limit.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("listen");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_of(listener, false)));
    std::vector<int> fds;
    int accepted = -1;
    for (int i = 0; i < closed + connections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::perror("connect");
            return 1;
        }
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            std::perror("accept");
            return 1;
        }
        if (i < closed) {
            ::close(client); // the client's end waits in TIME_WAIT
            ::close(accepted);
            continue;
        }
        fds.push_back(client);
        fds.push_back(accepted);
    }
    const int peerPort = port_of(accepted, true);
    const int ownPort = port_of(accepted, false);

    std::vector<double> lookup;
    for (int i = 0; i < lookups; ++i) {
        uint32_t uid = 0;
        const auto start = Clock::now();
        const bool found =
            platform::tcp_socket_owner("127.0.0.1", peerPort, "127.0.0.1", ownPort, &uid);
        lookup.push_back(ms_since(start));
        if (!found || uid != static_cast<uint32_t>(::geteuid())) {
            std::fprintf(stderr, "the owner was not found\n");
            return 1;
        }
    }
    std::vector<double> table;
    std::vector<char> buffer(1 << 20);
    long entries = 0;
    for (int i = 0; i < std::min(lookups, 20); ++i) {
        const auto start = Clock::now();
        const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
        entries = -1; // the column names
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            entries += std::count(buffer.data(), buffer.data() + n, '\n');
        ::close(fd);
        table.push_back(ms_since(start));
    }
    std::printf("%ld %.3f %.3f %.3f\n", entries, percentile(lookup, 0.5), percentile(lookup, 0.99),
                percentile(table, 0.5));
    for (int fd : fds)
        ::close(fd);
    ::close(listener);
    return 0;
}
