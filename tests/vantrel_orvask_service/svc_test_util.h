// Black-box helpers of the service program's tests: a runtime folder of its
// own (the real program copied next to its configuration file, a document
// root with temp/, a state root), the program run as a command or in console
// mode, a minimal HTTP client for static files and the JSON session protocol,
// and the event log of the runtime's state root.
#pragma once

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/service_manager.h"

#include "support/http_client.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// A free TCP port (nobody listens on it right now).
inline int freePort() {
    return platform::pick_free_tcp_port().port;
}

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A child process with its three standard streams on pipes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(SIGKILL); }

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& cwd = "") {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> argvS{program};
        argvS.insert(argvS.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvS)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The given variables replace those of the same name in this process's
        // environment (a duplicate name would leave the choice to the child).
        auto overridden = [&](const char* entry) {
            const char* eq = std::strchr(entry, '=');
            const size_t n = eq ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
            for (const auto& e : env)
                if (e.compare(0, n, entry, n) == 0)
                    return true;
            return false;
        };
        std::vector<std::string> envS;
        for (char** e = environ; *e; ++e)
            if (!overridden(*e))
                envS.emplace_back(*e);
        for (const auto& e : env)
            envS.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envS)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    bool write(const std::string& text) {
        return in_ >= 0 &&
               ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput() {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
    }

    // Reads what is there on both streams, waiting at most timeoutMs for something.
    void pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0)
            return;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else
                fds[0].fd = -1;
        }
        if (fds[1].revents) {
            ssize_t n = ::read(err_, buf, sizeof buf);
            if (n > 0)
                err.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits until the text shows on standard output or error.
    bool waitFor(const std::string& text, uint64_t timeoutMs) {
        const uint64_t end = nowMs() + timeoutMs;
        while (out.find(text) == std::string::npos && err.find(text) == std::string::npos) {
            if (nowMs() >= end)
                return false;
            pump(100);
        }
        return true;
    }

    // Counts the occurrences of text on standard output.
    size_t countOut(const std::string& text) const {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }

    // Waits for the end of the process (reading its output meanwhile); its
    // status, or -1 on timeout.
    int wait(uint64_t timeoutMs) {
        const uint64_t end = nowMs() + timeoutMs;
        while (pid_ > 0) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (nowMs() >= end)
                return -1;
            pump(50);
        }
        for (int i = 0; i < 20; ++i)
            pump(10);
        return status_;
    }

    void kill(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        for (int* fd : {&in_, &out_, &err_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    void signal(int sig) {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
};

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

struct HttpAnswer {
    int code = 0;
    std::string head;
    std::string body;
};

// One request on a connection of its own; code 0 when no answer came.
inline HttpAnswer http(int port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& extraHeads = "",
                       const char* address = "127.0.0.1") {
    HttpAnswer answer;
    vo_test::HttpClient client(port, 60000, address);
    if (!client.connected())
        return answer;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeads;
    if (!body.empty() || method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    request += "\r\n" + body;
    if (!client.send(request))
        return answer;
    vo_test::HttpResponse r = client.read(method == "HEAD");
    if (!r.ok)
        return answer;
    answer.head = r.head.substr(0, r.head.size() - 4);
    answer.body = r.body;
    answer.code = r.status();
    return answer;
}

// A parsed JSON object (null when the text is none), deleted with the holder.
class Json {
public:
    explicit Json(const std::string& text) : root_(cJSON_Parse(text.c_str())), text_(text) {}
    ~Json() { cJSON_Delete(root_); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    Json(Json&& o) noexcept : root_(o.root_), text_(std::move(o.text_)) { o.root_ = nullptr; }

    cJSON* root() const { return root_; }
    bool ok() const { return cJSON_IsObject(root_); }
    const std::string& text() const { return text_; }
    cJSON* at(const char* a, const char* b = nullptr, const char* c = nullptr) const {
        cJSON* x = cJSON_GetObjectItemCaseSensitive(root_, a);
        if (b)
            x = cJSON_GetObjectItemCaseSensitive(x, b);
        if (c)
            x = cJSON_GetObjectItemCaseSensitive(x, c);
        return x;
    }
    double number(const char* a, const char* b = nullptr, const char* c = nullptr) const {
        cJSON* x = at(a, b, c);
        return cJSON_IsNumber(x) ? x->valuedouble : -123456789.0;
    }
    std::string string(const char* a, const char* b = nullptr, const char* c = nullptr) const {
        cJSON* x = at(a, b, c);
        return cJSON_IsString(x) ? x->valuestring : "<none>";
    }
    int code() const { return static_cast<int>(number("status", "code")); }

private:
    cJSON* root_;
    std::string text_;
};

// A browser of the JSON session protocol under /ajax.
class Browser {
public:
    // A browser on this computer; address names another of its addresses.
    explicit Browser(int port, const char* address = "127.0.0.1")
        : port_(port), address_(address) {}

    Json send(const std::string& body, const std::string& extraHeads = "") {
        return Json(http(port_, "POST", "/ajax", body, extraHeads, address_.c_str()).body);
    }

    bool start() {
        Json j = send(R"({"action":"start"})");
        if (j.code() != 91)
            return false;
        id_ = j.string("session-id");
        return true;
    }
    // "execute" with the members of object (text of a JSON object without
    // braces), and the extra head fields of its request (each ending in CRLF).
    Json execute(const std::string& members, const std::string& extraHeads = "") {
        std::string body = R"({"action":"execute","session-id":")" + id_ + "\"";
        if (!members.empty())
            body += "," + members;
        body += "}";
        return send(body, extraHeads);
    }
    Json poll() { return send(R"({"action":"polling","session-id":")" + id_ + "\"}"); }
    // Polls until an answer that is no 94 notice comes (at most tries polls).
    Json next(int tries = 4) {
        for (int i = 0; i < tries - 1; ++i) {
            Json j = poll();
            if (j.code() != 94)
                return j;
        }
        return poll();
    }
    Json stop() { return send(R"({"action":"stop","session-id":")" + id_ + "\"}"); }
    const std::string& id() const { return id_; }

private:
    int port_;
    std::string address_;
    std::string id_;
};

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
        Child c;
        Result r;
        if (!c.start(path, args, env(), "/"))
            return r;
        c.write(input);
        c.closeInput();
        r.status = c.wait(timeoutMs);
        r.out = c.out;
        r.err = c.err;
        return r;
    }

    // Starts the program in console mode ("-d"); the child's input stays open.
    bool console(Child& c, const std::string& option = "-d") const {
        return c.start(program, {option}, env(), "/");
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
// sanitizer the programs started meanwhile (the daemon's output goes nowhere)
// write their reports into the runtime folder, and any report fails the test.
class DaemonGuard {
public:
    DaemonGuard(const Runtime& rt, std::string service) : rt_(rt), service_(std::move(service)) {
        const char* old = std::getenv("ASAN_OPTIONS");
        hadOptions_ = old != nullptr;
        oldOptions_ = old ? old : "";
        const std::string options =
            (oldOptions_.empty() ? "" : oldOptions_ + ":") + "log_path=" + rt.dir + "/asan";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    ~DaemonGuard() {
        if (hadOptions_)
            ::setenv("ASAN_OPTIONS", oldOptions_.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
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

    const Runtime& rt_;
    std::string service_;
    bool hadOptions_ = false;
    std::string oldOptions_;
};

} // namespace svc_test
