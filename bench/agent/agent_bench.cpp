// Browser sessions on the service program that run CAPTURE commands on the
// fingerprint agent, and what their polls receive.
//
//   agent_bench <port> <sessions> <commands per session> <frames dir>
//
// Each session is a thread with two keep-alive connections, as a browser page
// has: one carries "start", "execute" and "stop", the other always has one
// "polling" request outstanding (the next is sent as soon as an answer comes).
// A session sends CAPTURE, polls until its 99, and sends the next; the agent
// runs one command at a time, so the sessions queue on the reader.
//
// The time of each frame callback is taken from the simulated reader, which
// writes every frame to <frames dir> (VO_READER_FRAMES) and renames it into
// place just before it calls the callback: a thread here waits on inotify for
// those renames and stamps each on the monotonic clock. Commands run one after
// another and their frames arrive in order, so the k-th frame of the run
// belongs to the command whose 91s arrived k-th in the order of commands (told
// apart by their preview file), and within a command the j-th 91 received
// stands for its j-th frame.
//
// Prints one line of key=value pairs: frames, 91s received, commands, errors,
// wall seconds, fps (91s per second of the run), fps_in_command (within the
// commands, first to last 91), and the latency from frame to poll answer
// (p50_ms, p99_ms, max_ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A keep-alive HTTP/1.1 connection that sends one POST to /ajax at a time and
// reads its whole answer.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{120, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~Connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The answer's body, "" on a failure.
    std::string post(const std::string& body) {
        std::string request = "POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return "";
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            size_t headEnd = buffer_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = buffer_.substr(0, headEnd);
                for (char& c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t at = head.find("content-length:");
                size_t length = at == std::string::npos
                                    ? 0
                                    : std::strtoull(head.c_str() + at + 15, nullptr, 10);
                if (buffer_.size() >= headEnd + 4 + length) {
                    std::string answer = buffer_.substr(headEnd + 4, length);
                    buffer_.erase(0, headEnd + 4 + length);
                    return answer;
                }
            }
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    int number(const char* a, const char* b = nullptr) const {
        cJSON* x = cJSON_GetObjectItemCaseSensitive(root, a);
        if (b)
            x = cJSON_GetObjectItemCaseSensitive(x, b);
        return cJSON_IsNumber(x) ? x->valueint : -1;
    }
    std::string string(const char* a, const char* b = nullptr) const {
        cJSON* x = cJSON_GetObjectItemCaseSensitive(root, a);
        if (b)
            x = cJSON_GetObjectItemCaseSensitive(x, b);
        return cJSON_IsString(x) ? x->valuestring : "";
    }
    cJSON* root;
};

// A 91 as a poll received it.
struct Received {
    Clock::time_point at;
    std::string src; // the command's preview file
};

struct SessionResult {
    std::vector<Received> frames;
    int commands = 0;
    int errors = 0;
};

void runSession(int port, int commands, SessionResult* out) {
    Connection control(port), poll(port);
    if (!control.ok() || !poll.ok()) {
        ++out->errors;
        return;
    }
    Json started(control.post(R"({"action":"start"})"));
    const std::string id = started.string("session-id");
    if (id.empty()) {
        ++out->errors;
        return;
    }
    const std::string execute =
        R"({"action":"execute","session-id":")" + id +
        R"(","msgType":0,"agent":"nitgen","parameters":{"reqType":0,"command":"CAPTURE"}})";
    const std::string polling = R"({"action":"polling","session-id":")" + id + "\"}";
    for (int c = 0; c < commands; ++c) {
        Json accepted(control.post(execute));
        if (accepted.number("status", "code") != 92) {
            ++out->errors;
            break;
        }
        bool ended = false;
        while (!ended) {
            const std::string body = poll.post(polling);
            const Clock::time_point at = Clock::now();
            Json answer(body);
            const int code = answer.number("status", "code");
            if (code == 94)
                continue;
            if (code != 200) {
                ++out->errors;
                return;
            }
            switch (answer.number("notification", "reqType")) {
            case 90:
                break;
            case 91:
                out->frames.push_back({at, answer.string("notification", "src")});
                break;
            case 99:
                if (answer.number("conCode") != 0 || answer.number("retCode") != 0)
                    ++out->errors;
                ++out->commands;
                ended = true;
                break;
            default:
                ++out->errors;
                ended = true;
            }
        }
    }
    control.post(R"({"action":"stop","session-id":")" + id + "\"}");
}

// Stamps every frame that the simulated reader renames into the folder.
class FrameWatch {
public:
    explicit FrameWatch(const std::string& dir) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0)
            thread_ = std::thread([this] { loop(); });
    }
    ~FrameWatch() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::vector<Clock::time_point> stamps() {
        std::lock_guard<std::mutex> g(m_);
        return stamps_;
    }

private:
    void loop() {
        alignas(inotify_event) char buf[16384];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const Clock::time_point at = Clock::now();
            ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                if (e->len && std::strncmp(e->name, "frame_", 6) == 0) {
                    std::lock_guard<std::mutex> g(m_);
                    stamps_.push_back(at);
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<Clock::time_point> stamps_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: agent_bench <port> <sessions> <commands per session> "
                             "<frames dir>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int sessions = std::atoi(argv[2]);
    const int commands = std::atoi(argv[3]);
    FrameWatch watch(argv[4]);
    if (!watch.ok()) {
        std::fprintf(stderr, "cannot watch %s\n", argv[4]);
        return 1;
    }

    std::vector<SessionResult> results(static_cast<size_t>(sessions));
    std::vector<std::thread> threads;
    const Clock::time_point begin = Clock::now();
    for (int s = 0; s < sessions; ++s)
        threads.emplace_back(runSession, port, commands, &results[static_cast<size_t>(s)]);
    for (std::thread& t : threads)
        t.join();
    const Clock::time_point end = Clock::now();
    // The last renames have long been seen: their 91s came after them.
    const std::vector<Clock::time_point> stamps = watch.stamps();

    // The commands in the order of their first 91, each with its 91s in order.
    std::map<std::string, std::vector<Clock::time_point>> byCommand;
    int done = 0, errors = 0;
    size_t received = 0;
    for (const SessionResult& r : results) {
        done += r.commands;
        errors += r.errors;
        received += r.frames.size();
        for (const Received& f : r.frames)
            byCommand[f.src].push_back(f.at);
    }
    std::vector<std::vector<Clock::time_point>*> order;
    for (auto& [src, times] : byCommand)
        order.push_back(&times);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->front() < b->front(); });

    std::vector<double> latencies;
    double inCommandFrames = 0, inCommandMs = 0;
    bool matched = received == stamps.size();
    size_t k = 0;
    for (auto* times : order) {
        if (times->size() > 1) {
            inCommandFrames += static_cast<double>(times->size() - 1);
            inCommandMs += msBetween(times->front(), times->back());
        }
        for (const Clock::time_point& at : *times) {
            if (matched && k < stamps.size())
                latencies.push_back(msBetween(stamps[k], at));
            ++k;
        }
    }
    const double seconds = msBetween(begin, end) / 1000.0;
    std::printf("frames=%zu received=%zu commands=%d errors=%d matched=%d seconds=%.3f "
                "fps=%.1f fps_in_command=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
                stamps.size(), received, done, errors, matched ? 1 : 0, seconds,
                static_cast<double>(received) / seconds,
                inCommandMs > 0 ? inCommandFrames * 1000.0 / inCommandMs : 0.0,
                percentile(latencies, 50), percentile(latencies, 99),
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    return errors == 0 && matched ? 0 : 1;
}
