// Round trips of one connection, one message in flight, for the local IPC case
// of the echo benchmark and the plain Unix-domain-socket echo beside it.
//
//   ipc_echo_client ipc <server name> <seconds> <message bytes> [area bytes]
//       connects to the engine's echo server over the local IPC transport
//       (data areas of 20480 bytes, as the engine connects, unless an area
//       size is given) and sends a message, waits for all of it to come back,
//       and sends it again.
//   ipc_echo_client uds-server <socket path>
//       a plain echo over a Unix-domain stream socket (one thread per
//       connection, read then write back); prints "ready" once it listens.
//   ipc_echo_client uds <socket path> <seconds> <message bytes>
//       the same round trips against that server.
//
// After a 1 s warm-up each run counts for <seconds> and prints
// "messages/s R p50_ms P p99_ms Q".
#include "zvn/IpcSocket.h"
#include "zvn/message.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Msg : Message_s {
    ~Msg() override { freeBuffer(); }
};

// Runs round trips for the warm-up and the counted time; prints the figures.
int measure(int seconds, const std::function<bool()>& roundTrip) {
    const auto warm = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < warm)
        if (!roundTrip())
            return 1;
    std::vector<double> latencies;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!roundTrip())
            return 1;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
    };
    std::printf("messages/s %.0f p50_ms %.4f p99_ms %.4f\n", latencies.size() / elapsed, at(0.5),
                at(0.99));
    return 0;
}

int runIpc(const char* name, int seconds, uint64_t size, uint64_t area) {
    IpcSocket socket;
    ExecutionInfo info;
    if (!socket.connect(&info, name, area, false)) {
        std::fprintf(stderr, "connect failed: %d\n", info.retCode);
        return 1;
    }
    Msg out;
    out.setBuffer(size);
    std::memset(out.buffer_, 'x', size);
    Msg in;
    const int rc = measure(seconds, [&] {
        ExecutionInfo i;
        if (!socket.send(&i, &out, 10000))
            return false;
        uint64_t got = 0;
        while (got < size) {
            if (!socket.receive(&i, &in, 10000) || in.bytesTransferred_ == 0)
                return false;
            got += in.bytesTransferred_;
        }
        return true;
    });
    socket.close(&info, false);
    return rc;
}

int udsConnect(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int runUdsServer(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::perror("uds-server");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::thread([c] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                ssize_t n = ::read(c, buf.data(), buf.size());
                if (n <= 0)
                    break;
                ssize_t done = 0;
                while (done < n) {
                    ssize_t w = ::write(c, buf.data() + done, static_cast<size_t>(n - done));
                    if (w <= 0)
                        break;
                    done += w;
                }
            }
            ::close(c);
        }).detach();
    }
}

int runUds(const char* path, int seconds, uint64_t size) {
    int fd = udsConnect(path);
    if (fd < 0) {
        std::perror("uds connect");
        return 1;
    }
    std::vector<char> out(size, 'x'), in(size);
    const int rc = measure(seconds, [&] {
        size_t done = 0;
        while (done < size) {
            ssize_t w = ::write(fd, out.data() + done, size - done);
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        size_t got = 0;
        while (got < size) {
            ssize_t r = ::read(fd, in.data() + got, size - got);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    });
    ::close(fd);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "ipc") == 0)
        return runIpc(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                      argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 20480);
    if (argc >= 3 && std::strcmp(argv[1], "uds-server") == 0)
        return runUdsServer(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "uds") == 0)
        return runUds(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    std::fprintf(
        stderr,
        "usage: %s ipc NAME SECONDS BYTES [AREA] | uds-server PATH | uds PATH SECONDS BYTES\n",
        argv[0]);
    return 2;
}
