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
// Each step is appended as one line to the file named by $VO_FAKE_AGENT_LOG:
// "start <name> <port> <pid>", "ready <name> <pid>", "second <name> <pid>"
// (another instance runs), "norun <name> <pid>", "exit <name> <pid>", and
// "launcher <pid>" for -a.
#include "platform/os.h"
#include "platform/sync.h"
#include "sources/common/KRVMutex.h"
#include "sources/common/Util.h"
#include "sources/ini/Ini.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

} // namespace

int main(int argc, char** argv) {
    // Never outlive a test that lost track of this program.
    ::alarm(120);
    if (argc == 2 && std::strcmp(argv[1], "-a") == 0) {
        logLine("launcher");
        return 0;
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
    if (!refuse) {
        if (hasFlag(flags, "slow"))
            platform::sleep_ms(static_cast<uint32_t>(number("slow_ms", 1500)));
        int listener = listenOn(port);
        if (listener < 0) {
            logLine("nolisten " + name);
            return 6;
        }
        std::thread([listener] {
            for (;;) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    ::close(c);
            }
        }).detach();
        if (!instance.isOpen())
            createInstance();
    }
    logLine("ready " + name);

    run.wait(platform::kInfinite);
    if (hasFlag(flags, "linger"))
        platform::sleep_ms(static_cast<uint32_t>(number("linger_ms", 1500)));
    logLine("exit " + name);
    return 0;
}
