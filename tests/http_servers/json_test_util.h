// Test helpers of the JSON session server: a browser connection over a raw
// loopback socket (one POST to "/ajax" per request, keep-alive, every wait
// bounded) and the replies it reads back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

namespace json_test {

// Upper bound, not a delay: a wait returns as soon as its data arrives, so the full 20 seconds
// pass only when the server stays quiet.
constexpr int kWaitMs = 20000;

struct Reply {
    bool ok = false; // a whole reply arrived
    int httpStatus = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string raw;
    // Owns the parsed tree through cJSON_Delete, so copies of a Reply share one tree and the last
    // copy frees it.
    std::shared_ptr<cJSON> json;

    // "status" {"code"} of the body (-1 when absent).
    int code() const {
        cJSON* status = json ? cJSON_GetObjectItem(json.get(), "status") : nullptr;
        cJSON* code = status ? cJSON_GetObjectItem(status, "code") : nullptr;
        return cJSON_IsNumber(code) ? code->valueint : -1;
    }
    std::string description() const {
        cJSON* status = json ? cJSON_GetObjectItem(json.get(), "status") : nullptr;
        return text(status, "description");
    }
    std::string member(const char* name) const { return text(json.get(), name); }
    // The fallback is a value no real answer would hold, so a missing or non-numeric member cannot
    // be mistaken for 0 or -1.
    double number(const char* name) const {
        cJSON* item = json ? cJSON_GetObjectItem(json.get(), name) : nullptr;
        return cJSON_IsNumber(item) ? item->valuedouble : -1e300;
    }
    // The name must be given in lower case, since receive() lowers the names before storing them
    // and the lookup is exact.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }

private:
    static std::string text(cJSON* object, const char* name) {
        cJSON* item = object ? cJSON_GetObjectItem(object, name) : nullptr;
        return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("<none>");
    }
};

// Owns one socket, plus the bytes read but not yet handed out. Replies are taken in arrival order,
// so several requests may be sent before the first receive().
class Browser {
public:
    explicit Browser(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // Marks the failure for connected() and keeps the destructor from closing the
            // descriptor a second time.
            fd_ = -1;
        }
        // Turns off Nagle's delay, so small requests written one after another leave at once.
        int one = 1;
        if (fd_ >= 0)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Browser() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& body) {
        std::string request = "POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        return sendRaw(request);
    }
    // Sends the bytes as they are, so a test can write a malformed request or one split over
    // several calls.
    bool sendRaw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; the default SIGPIPE would end the test
            // process.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One reply (head and Content-Length body), within timeoutMs.
    Reply receive(int timeoutMs = kWaitMs) {
        Reply reply;
        // One deadline covers head and body together, so a reply trickling in cannot stretch the
        // wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(until))
                return reply;
        std::string head = buffer_.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and the reason, after one
        // more blank, at 13.
        if (statusLine.size() < 12)
            return reply;
        reply.httpStatus = std::atoi(statusLine.c_str() + 9);
        reply.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
        // With no line break in the head there are no headers, and starting at its end skips the
        // loop.
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            if (end == std::string::npos)
                end = head.size();
            std::string line = head.substr(at, end - at);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value[0] == ' ')
                    value.erase(0, 1);
                // A repeated header keeps its last value.
                reply.headers[name] = value;
            }
            at = end + 2;
        }
        size_t length = std::strtoull(reply.header("content-length").c_str(), nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n". On a timeout the buffer is left whole, so a later
        // receive() starts again from the same head.
        while (buffer_.size() < headEnd + 4 + length)
            if (!fill(until))
                return reply;
        reply.body = buffer_.substr(headEnd + 4, length);
        reply.raw = buffer_.substr(0, headEnd + 4 + length);
        // Removes just this reply; bytes of the next one stay for the next call.
        buffer_.erase(0, headEnd + 4 + length);
        reply.json.reset(cJSON_Parse(reply.body.c_str()), cJSON_Delete);
        reply.ok = true;
        return reply;
    }

    Reply post(const std::string& body, int timeoutMs = kWaitMs) {
        if (!send(body))
            return Reply{};
        return receive(timeoutMs);
    }

    // True when the server closes the connection within timeoutMs without
    // sending anything more.
    bool closedByServer(int timeoutMs = kWaitMs) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buffer_.empty()) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out anew and ends the loop at 0.
            if (::poll(&p, 1, left) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // A reset counts as a close too: TCP may send one when the server closes with input
            // still unread.
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
            // Data instead of a close ends the loop with false, and is kept for receive().
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return false;
    }

    // True when nothing arrives within ms (the connection stays open and silent).
    bool silentFor(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // A close by the server also makes the socket readable, so poll() returns 1 and the answer
        // is false.
        return buffer_.empty() && ::poll(&p, 1, ms) == 0;
    }

private:
    // Appends what one recv() yields, which may be part of a reply or more than one. False means
    // the deadline passed, the peer closed or the read failed.
    bool fill(std::chrono::steady_clock::time_point until) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            return false;
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// Builds a body for post(). The texts are pasted unescaped, and extra holds ready-made members:
// action "a", no session and extra "\"k\":1" give {"action":"a","k":1}.
inline std::string request(const std::string& action, const std::string& sessionId,
                           const std::string& extra = "") {
    std::string body = "{\"action\":\"" + action + "\"";
    if (!sessionId.empty())
        body += ",\"session-id\":\"" + sessionId + "\"";
    if (!extra.empty())
        body += "," + extra;
    return body + "}";
}

} // namespace json_test
