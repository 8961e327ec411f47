// A TCP port held by another process: a python3 child listens on 127.0.0.1 (on
// the port asked for, or on one the system picks) and reports its port; it
// keeps listening until the holder is destroyed. Started
// with posix_spawn (the child launcher), so it is safe while library threads run.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/child_process.h"

namespace vo_test {

class PortHeldElsewhere {
public:
    explicit PortHeldElsewhere(int port = 0, int timeoutMs = 10000) {
        if (!child_.start(
                "/usr/bin/python3",
                {"-c",
                 "import socket,sys\n"
                 "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                 "s.bind(('127.0.0.1',int(sys.argv[1]))); s.listen(4)\n"
                 "print(s.getsockname()[1], flush=True); sys.stdin.read()",
                 std::to_string(port)}))
            return;
        std::string line = child_.read_line(timeoutMs);
        port_ = std::atoi(line.c_str());
    }
    ~PortHeldElsewhere() { child_.kill_and_reap(SIGTERM); }
    PortHeldElsewhere(const PortHeldElsewhere&) = delete;
    PortHeldElsewhere& operator=(const PortHeldElsewhere&) = delete;

    // The port, 0 when the child could not listen or did not report one.
    int port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

} // namespace vo_test
