// A stand-in agent program for the agent manager's tests.
//
//   vo_fake_agent <configuration file> <agent name> <port>   (program agent)
//   vo_fake_agent -a                                         (service launcher)
//
// As a program agent it behaves like a real one: it opens the run mutex
// "<name>_<port>", listens on the port, then creates its instance mutex "<name>"
// (one instance per name) and runs until the run mutex is released or
// abandoned. The key "fake" of its own section in the configuration file bends
// that, with words separated by commas:
//   exit         ends at once (exit code 3)
//   mutex_first  creates the instance mutex before it listens
//   refuse       creates the instance mutex and never listens
//   slow         waits slow_ms milliseconds (default 1500) before it listens
//   linger       keeps its instance mutex linger_ms milliseconds (default 1500)
//                after the run mutex has been let go
//   refuse_later listens until it has accepted one connection (the service's
//                start-up probe), then closes its listener, so every later
//                connection is refused; with the key refuse_marker (a file
//                path) only the instance that creates that file does so, the
//                later ones behave as without the flag
//   websocket    serves WebSocket instead of raw TCP: it runs the python agent
//                named by the key ws_script (/usr/bin/python3 <ws_script>
//                <ws_log> <port>) and waits for its "port N" line; the python
//                agent ends with this program
// Each step is appended as one line to the file named by $VO_FAKE_AGENT_LOG:
// "start <name> <port> <pid>", "ready <name> <pid>", "second <name> <pid>"
// (another instance runs), "norun <name> <pid>", "exit <name> <pid>",
// "closed <name> <pid>" (refuse_later: the listener is gone), "nows <name> <pid>"
// (the python agent did not come up), and "launcher <pid>" for -a.
// As a launcher it ends at once with exit code 0, or after the milliseconds
// of $VO_FAKE_AGENT_LAUNCHER_MS with the code of $VO_FAKE_AGENT_LAUNCHER_EXIT.
// When $VO_FAKE_AGENT_FDS names a file, it first writes there one line for each
// descriptor above standard error that it inherited: "<fd> <target>".
#include "platform/child_process.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "sources/common/KRVMutex.h"
#include "sources/common/Util.h"
#include "sources/ini/Ini.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void logLine(const std::string& text) {
    const char* path = std::getenv("VO_FAKE_AGENT_LOG");
    if (!path || !*path)
        return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = text + " " + std::to_string(::getpid()) + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

bool hasFlag(const std::string& flags, const char* flag) {
    std::string list = "," + flags + ",";
    std::string cleaned;
    for (char c : list)
        if (c != ' ')
            cleaned += c;
    return cleaned.find("," + std::string(flag) + ",") != std::string::npos;
}

int listenOn(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The python WebSocket agent on the port, its standard input on a pipe that
// this program holds: it ends when the pipe closes (with this program at the
// latest). False when it does not print its "port N" line within 20 s.
struct PythonAgent {
    vo_test::ChildProcess child;

    bool start(const std::string& script, const std::string& log, int port) {
        vo_test::ChildOptions options;
        // Its complaints land beside its log.
        options.error_file = log.empty() ? std::string("/dev/null") : log + ".err";
        const std::string portText = std::to_string(port);
        if (!child.start("/usr/bin/python3", {script, log, portText}, options))
            return false;
        // Its output stays open until the end: a write of the agent must never
        // meet a closed pipe.
        return child.wait_for_output("port " + portText, 20000);
    }

    // Ends its input and waits for it, at most 5 s before it is killed.
    void stop() {
        child.close_input();
        child.exit_code(5000);
    }
};

} // namespace

// Lists the descriptors above standard error that this process holds (before
// it has opened any of its own) into the file named by $VO_FAKE_AGENT_FDS.
void recordInheritedDescriptors() {
    const char* path = std::getenv("VO_FAKE_AGENT_FDS");
    if (!path || !*path)
        return;
    std::string lines;
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            continue;
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        lines += std::to_string(fd) + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    const std::string temp = std::string(path) + ".tmp";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    ssize_t ignored = ::write(out, lines.data(), lines.size());
    (void)ignored;
    ::close(out);
    ::rename(temp.c_str(), path); // whole, so a reader never sees half of it
}

int main(int argc, char** argv) {
    recordInheritedDescriptors();
    // Never outlive a test that lost track of this program.
    ::alarm(120);
    if (argc == 2 && std::strcmp(argv[1], "-a") == 0) {
        logLine("launcher");
        if (const char* ms = std::getenv("VO_FAKE_AGENT_LAUNCHER_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
        const char* code = std::getenv("VO_FAKE_AGENT_LAUNCHER_EXIT");
        return code ? std::atoi(code) : 0;
    }
    if (argc != 4)
        return 2;
    const std::string config = argv[1];
    const std::string name = argv[2];
    const int port = std::atoi(argv[3]);
    logLine("start " + name + " " + argv[3]);

    Ini_File_t ini;
    ini.loadFromFile(config);
    const std::string flags = ini.getKeyValue(name, "fake");
    auto number = [&](const char* key, int fallback) {
        std::string v = ini.getKeyValue(name, key);
        return v.empty() ? fallback : std::atoi(v.c_str());
    };
    if (hasFlag(flags, "exit"))
        return 3;

    Exec_Status_s status{};
    KRVMutex instance(&status);
    auto createInstance = [&] {
        if (!instance.createSingleInstance(name.c_str())) {
            logLine("second " + name);
            std::exit(4);
        }
    };
    const bool refuse = hasFlag(flags, "refuse");
    if (refuse || hasFlag(flags, "mutex_first"))
        createInstance();

    KRVMutex run(&status);
    if (!run.open((name + "_" + std::to_string(port)).c_str(), true)) {
        logLine("norun " + name);
        return 5;
    }
    PythonAgent python;
    if (!refuse && hasFlag(flags, "websocket")) {
        if (hasFlag(flags, "slow"))
            platform::sleep_ms(static_cast<uint32_t>(number("slow_ms", 1500)));
        if (!python.start(ini.getKeyValue(name, "ws_script"), ini.getKeyValue(name, "ws_log"),
                          port)) {
            python.stop();
            logLine("nows " + name);
            return 7;
        }
        if (!instance.isOpen())
            createInstance();
    } else if (!refuse) {
        if (hasFlag(flags, "slow"))
            platform::sleep_ms(static_cast<uint32_t>(number("slow_ms", 1500)));
        int listener = listenOn(port);
        if (listener < 0) {
            logLine("nolisten " + name);
            return 6;
        }
        bool refuseLater = hasFlag(flags, "refuse_later");
        const std::string marker = ini.getKeyValue(name, "refuse_marker");
        if (refuseLater && !marker.empty()) {
            int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            refuseLater = fd >= 0;
            if (fd >= 0)
                ::close(fd);
        }
        std::thread([listener, refuseLater, name] {
            for (;;) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                if (refuseLater) {
                    // Nobody is taken in after the first connection.
                    ::close(listener);
                    ::close(c);
                    logLine("closed " + name);
                    return;
                }
                ::close(c);
            }
        }).detach();
        if (!instance.isOpen())
            createInstance();
    }
    logLine("ready " + name);

    run.wait(platform::kInfinite);
    python.stop();
    if (hasFlag(flags, "linger"))
        platform::sleep_ms(static_cast<uint32_t>(number("linger_ms", 1500)));
    logLine("exit " + name);
    return 0;
}
