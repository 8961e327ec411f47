// Black-box helpers of the service program's tests: a runtime folder of its
// own (the real program copied next to its configuration file, a document
// root with temp/, a state root), the program run as a command or in console
// mode through the test child launcher, and the event log of the runtime's
// state root. Requests go through the support library's HTTP client and
// session browser.
#pragma once

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/service_manager.h"

#include "platform/child_process.h"
#include "support/http_client.h"
#include "support/json_browser.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace svc_test {

inline std::string binDir() {
    const char* d = std::getenv("VO_BIN_DIR");
    return d ? d : ".";
}
inline std::string testBinDir() {
    const char* d = std::getenv("VO_TEST_BIN_DIR");
    return d ? d : ".";
}
inline std::string sourceDir() {
    const char* d = std::getenv("VO_SOURCE_DIR");
    return d ? d : ".";
}

inline uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Waits until pred holds, at most timeoutMs, checking every 50 ms.
inline bool eventually(const std::function<bool()>& pred, uint64_t timeoutMs) {
    const uint64_t end = nowMs() + timeoutMs;
    for (;;) {
        if (pred())
            return true;
        if (nowMs() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A free TCP port for a program a test starts (see vo_test::free_port).
inline int freePort() {
    return vo_test::free_port();
}

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

using vo_test::ChildProcess;

// How the tests start programs: in the folder cwd ("/" by default: the
// programs find their files beside themselves), their standard error captured,
// the variables of env in place of this process's.
inline vo_test::ChildOptions programOptions(std::vector<std::string> env,
                                            const std::string& cwd = "/") {
    vo_test::ChildOptions options;
    options.cwd = cwd;
    options.env = std::move(env);
    options.capture_errors = true;
    return options;
}

// A listener that keeps a port busy until it is released.
class PortBlocker {
public:
    explicit PortBlocker(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortBlocker() { release(); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// ------------------------------------------------------------------ HTTP

using vo_test::http_request;
using vo_test::HttpResponse;

using json_test::Json;
using json_test::SessionBrowser;

// ------------------------------------------------------------------ the runtime folder

inline const char* const kKeys[] = {
    "host_name",         "root_path",       "charset",         "port",
    "timeout",           "polling_timeout", "garbage_timeout", "start_agent_timeout",
    "temp_files_timeout"};

class Runtime {
public:
    Runtime() {
        char tmpl[] = "/tmp/vo_svc_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir = made ? made : "";
        std::filesystem::create_directories(dir + "/www/temp");
        program = dir + "/vantrel_orvask_service";
        std::filesystem::copy_file(binDir() + "/vantrel_orvask_service", program,
                                   std::filesystem::copy_options::overwrite_existing);
        state = dir + "/state";
        writeFile(dir + "/www/index.html", "<html><body>vantrel orvask</body></html>\n");
        port = freePort();
        main = {{"host_name", "vo-test-host"},
                {"root_path", "www/"},
                {"charset", "utf-8"},
                {"port", std::to_string(port)},
                {"timeout", "300"},
                {"polling_timeout", "2"},
                {"garbage_timeout", "60"},
                {"start_agent_timeout", "10"},
                {"temp_files_timeout", "300"}};
    }
    ~Runtime() {
        std::error_code ec;
        if (!dir.empty() && std::getenv("VO_KEEP_RUNTIME") == nullptr)
            std::filesystem::remove_all(dir, ec);
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The configuration file from the main keys (in order) and extra sections.
    void writeIni(const std::string& extraSections = "") const {
        std::string text = "[vantrel_orvask_service]\r\n";
        for (const char* k : kKeys) {
            auto it = main.find(k);
            if (it != main.end())
                text += std::string(k) + "=" + it->second + "\r\n";
        }
        text += "\r\n[ContentTypes]\r\nhtml=text/html\r\njpg=image/jpeg\r\n";
        text += extraSections;
        writeFile(dir + "/vantrel_orvask_service.ini", text);
    }

    std::vector<std::string> env() const { return {"VANTREL_ORVASK_ROOT=" + state}; }

    // Runs the program with one option and the given input; waits for its end.
    Result run(const std::vector<std::string>& args, const std::string& input = "",
               uint64_t timeoutMs = 60000) const {
        return runProgram(program, args, input, timeoutMs);
    }
    // The same with another program of the runtime (the fingerprint agent).
    Result runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::string& input = "", uint64_t timeoutMs = 60000) const {
        ChildProcess c;
        Result r;
        if (!c.start(path, args, programOptions(env())))
            return r;
        c.write(input);
        c.close_input();
        r.status = c.exit_code(static_cast<int>(timeoutMs));
        r.out = c.output();
        r.err = c.errors();
        return r;
    }

    // Starts the program in console mode ("-d"); the child's input stays open.
    bool console(ChildProcess& c, const std::string& option = "-d") const {
        return c.start(program, {option}, programOptions(env()));
    }

    std::vector<platform::EventRecord> events() const {
        return platform::read_event_log(state + "/eventlog/Application.log");
    }
    // The event-log lines (first strings) in order.
    std::vector<std::string> eventLines() const {
        std::vector<std::string> lines;
        for (const auto& e : events())
            lines.push_back(e.strings.empty() ? std::string() : e.strings[0]);
        return lines;
    }
    // Events whose line ends with "message: " + text, or with ", " + text (lines
    // of information without codes).
    size_t countEvents(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : eventLines())
            if (endsWith(l, "message: " + text) || endsWith(l, "], " + text))
                ++n;
        return n;
    }
    bool waitEvent(const std::string& text, size_t count = 1, uint64_t timeoutMs = 20000) const {
        return eventually([&] { return countEvents(text) >= count; }, timeoutMs);
    }

    static bool endsWith(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    std::string dir;
    std::string program;
    std::string state;
    int port = 0;
    std::map<std::string, std::string> main;
};

// The platform calls of this process act on the runtime's state root.
inline void useStateOf(const Runtime& rt) {
    ::setenv("VANTREL_ORVASK_ROOT", rt.state.c_str(), 1);
}

// Waits until the console has printed its prompt n times in all.
inline bool waitPrompts(ChildProcess& c, size_t n, uint64_t timeoutMs = 30000) {
    return eventually(
        [&] {
            c.pump(20);
            return c.count_output("Enter command:\n") >= n;
        },
        timeoutMs);
}

// A failed command prints its event-log line on standard error as well: one
// line, ending with the report's message.
inline bool failedWith(const Result& r, const std::string& text) {
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (Runtime::endsWith(line, "message: " + text))
            return true;
    return false;
}

// Ends a service daemon that a failed test leaves behind. Under the address
// or thread sanitizer the programs started meanwhile (the daemon's output goes
// nowhere) write their reports into the runtime folder, and any report fails
// the test.
class DaemonGuard {
public:
    DaemonGuard(const Runtime& rt, std::string service) : rt_(rt), service_(std::move(service)) {
        for (Options& o : options_) {
            const char* old = std::getenv(o.variable);
            o.had = old != nullptr;
            o.old = old ? old : "";
            const std::string value =
                (o.old.empty() ? "" : o.old + ":") + "log_path=" + rt.dir + "/asan";
            ::setenv(o.variable, value.c_str(), 1);
        }
    }
    ~DaemonGuard() {
        for (const Options& o : options_) {
            if (o.had)
                ::setenv(o.variable, o.old.c_str(), 1);
            else
                ::unsetenv(o.variable);
        }
        endDaemon();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(rt_.dir, ec))
            if (e.path().filename().string().rfind("asan", 0) == 0)
                ADD_FAILURE() << "sanitizer report " << e.path() << ":\n"
                              << readFile(e.path().string());
    }
    DaemonGuard(const DaemonGuard&) = delete;
    DaemonGuard& operator=(const DaemonGuard&) = delete;

private:
    void endDaemon() {
        useStateOf(rt_);
        uint32_t error = 0, pid = 0;
        platform::ScHandle manager = platform::open_sc_manager(error);
        platform::ScHandle service = platform::open_service(manager, service_, error);
        if (!service)
            return;
        platform::query_service_process_id(service, pid, error);
        if (pid > 0) {
            ADD_FAILURE() << "a " << service_ << " process was left running; killing " << pid;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    struct Options {
        const char* variable;
        bool had = false;
        std::string old;
    };
    const Runtime& rt_;
    std::string service_;
    Options options_[2] = {{"ASAN_OPTIONS", false, {}}, {"TSAN_OPTIONS", false, {}}};
};

} // namespace svc_test
