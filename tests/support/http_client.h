// The raw HTTP client of the tests: requests written byte for byte over a
// loopback socket, answers read whole (Content-Length, chunked, or no body),
// every wait bounded.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace vo_test {

struct HttpResponse {
    std::string statusLine;
    std::vector<std::string> lines; // head lines after the status line, in order
    std::string head;               // the whole head with its empty line
    std::string body;
    bool ok = false;

    // The value of the first field of that name (any case); "\x01(none)" when absent.
    std::string field(const std::string& name) const {
        for (const std::string& l : lines) {
            size_t colon = l.find(':');
            if (colon == std::string::npos)
                continue;
            std::string n = l.substr(0, colon);
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return l.substr(colon + 2);
        }
        return "\x01(none)";
    }
    bool has(const std::string& name) const { return field(name) != "\x01(none)"; }
    int status() const { return statusLine.size() > 9 ? std::atoi(statusLine.c_str() + 9) : 0; }
    // The head with its Date value masked.
    std::string headWithoutDate() const {
        return std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
    }
};

class HttpClient : public LoopbackSocket {
public:
    explicit HttpClient(int port, int waitMs = kLoopbackWaitMs, const char* address = "127.0.0.1")
        : LoopbackSocket(port, false), waitMs_(waitMs) {
        connect(port, address);
    }

    // One answer; noBody for the answers to HEAD (the 1xx, 204 and 304 codes
    // have none). Within waitMs, or the client's bound when it is negative.
    HttpResponse read(bool noBody = false, int waitMs = -1) {
        HttpResponse r;
        auto until = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? waitMs_ : waitMs);
        std::string& buffer = pending();
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill(until))
                return r;
        r.head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        std::istringstream lines(r.head);
        std::string line;
        std::getline(lines, r.statusLine);
        if (!r.statusLine.empty() && r.statusLine.back() == '\r')
            r.statusLine.pop_back();
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                r.lines.push_back(line);
        }
        int code = r.status();
        if (noBody || code == 204 || code == 304 || (code >= 100 && code < 200)) {
            r.ok = true;
            return r;
        }
        if (r.field("Transfer-Encoding") == "chunked") {
            for (;;) {
                size_t eol;
                while ((eol = buffer.find("\r\n")) == std::string::npos)
                    if (!fill(until))
                        return r;
                size_t size = std::strtoul(buffer.c_str(), nullptr, 16);
                while (buffer.size() < eol + 2 + size + 2)
                    if (!fill(until))
                        return r;
                r.body += buffer.substr(eol + 2, size);
                buffer.erase(0, eol + 2 + size + 2);
                if (size == 0)
                    break;
            }
            r.ok = true;
            return r;
        }
        size_t length = r.has("Content-Length") ? std::stoull(r.field("Content-Length")) : 0;
        while (buffer.size() < length)
            if (!fill(until))
                return r;
        r.body = buffer.substr(0, length);
        buffer.erase(0, length);
        r.ok = true;
        return r;
    }

    // True when the server closes the connection within the bound without
    // sending anything more.
    bool closedByPeer() { return closedWithoutData(waitMs_); }
    // Everything up to the end of the stream (false in *closed when the wait ran out).
    std::string readUntilClose(bool* closed = nullptr) {
        bool ended = endsStream(waitMs_);
        if (closed)
            *closed = ended;
        std::string out;
        out.swap(pending());
        return out;
    }
    // True when nothing arrives within ms and the connection stays open.
    bool quietFor(int ms) { return silentFor(ms); }

private:
    int waitMs_;
};

// One request on a connection of its own to a numeric address of this
// computer (a POST or a body goes as JSON); the answer, not ok when no whole
// answer came within waitMs.
inline HttpResponse http_request(int port, const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& extraHeads = "",
                                 const char* address = "127.0.0.1", int waitMs = 60000) {
    HttpClient client(port, waitMs, address);
    if (!client.connected())
        return HttpResponse{};
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeads;
    if (!body.empty() || method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    request += "\r\n" + body;
    if (!client.send(request))
        return HttpResponse{};
    return client.read(method == "HEAD");
}

} // namespace vo_test
