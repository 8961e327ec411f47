// The browser of the JSON session protocol for tests: a connection over a raw
// loopback socket (one POST to "/ajax" per request, keep-alive, every wait
// bounded) and the replies it reads back.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "support/http_client.h"

namespace json_test {

constexpr int kWaitMs = vo_test::kLoopbackWaitMs;

// A parsed JSON document (null when the text is none); copies share it.
class Json {
public:
    explicit Json(const std::string& text)
        : root_(cJSON_Parse(text.c_str()), cJSON_Delete), text_(text) {}
    Json() : Json(std::string()) {}

    cJSON* root() const { return root_.get(); }
    bool ok() const { return cJSON_IsObject(root_.get()); }
    const std::string& text() const { return text_; }
    // The member at the path of names (null when any is absent).
    cJSON* at(const char* a, const char* b = nullptr, const char* c = nullptr) const {
        cJSON* x = cJSON_GetObjectItemCaseSensitive(root_.get(), a);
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
    // "status" {"code"} (-123456789 when absent).
    int code() const { return static_cast<int>(number("status", "code")); }

private:
    std::shared_ptr<cJSON> root_;
    std::string text_;
};

struct Reply {
    bool ok = false; // a whole reply arrived
    int httpStatus = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string raw;
    Json json;

    // "status" {"code"} of the body (-1 when absent).
    int code() const {
        cJSON* code = json.at("status", "code");
        return cJSON_IsNumber(code) ? code->valueint : -1;
    }
    std::string description() const { return json.string("status", "description"); }
    std::string member(const char* name) const { return json.string(name); }
    double number(const char* name) const {
        cJSON* item = json.at(name);
        return cJSON_IsNumber(item) ? item->valuedouble : -1e300;
    }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

class Browser : public vo_test::HttpClient {
public:
    // A browser on this computer; address names another of its addresses.
    explicit Browser(int port, const char* address = "127.0.0.1")
        : HttpClient(port, kWaitMs, address) {}

    // One POST of the body to "/ajax", with the extra head fields (each
    // ending in CRLF).
    bool send(const std::string& body, const std::string& extraHeads = "") {
        return sendRaw(postBytes(body, extraHeads));
    }
    // The bytes of that POST (several of them sent at once are pipelined).
    static std::string postBytes(const std::string& body, const std::string& extraHeads = "") {
        return "POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeads +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    bool sendRaw(const std::string& bytes) { return LoopbackSocket::send(bytes); }

    // One reply, within timeoutMs.
    Reply receive(int timeoutMs = kWaitMs) {
        Reply reply;
        vo_test::HttpResponse r = read(false, timeoutMs);
        if (!r.ok || r.statusLine.size() < 12)
            return reply;
        reply.httpStatus = r.status();
        reply.reason = r.statusLine.size() > 13 ? r.statusLine.substr(13) : "";
        for (const std::string& line : r.lines) {
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            reply.headers[name] = value;
        }
        reply.body = r.body;
        reply.raw = r.head + r.body;
        reply.json = Json(reply.body);
        reply.ok = true;
        return reply;
    }

    Reply post(const std::string& body, int timeoutMs = kWaitMs,
               const std::string& extraHeads = "") {
        if (!send(body, extraHeads))
            return Reply{};
        return receive(timeoutMs);
    }

    // True when the server closes the connection within timeoutMs without
    // sending anything more.
    bool closedByServer(int timeoutMs = kWaitMs) { return closedWithoutData(timeoutMs); }
};

// One browser session under "/ajax", each request on a connection of its own
// as a page's requests may come: "start", "execute", "polling" and "stop".
class SessionBrowser {
public:
    // A browser on this computer; address names another of its addresses.
    explicit SessionBrowser(int port, const char* address = "127.0.0.1")
        : port_(port), address_(address) {}

    // The reply's document (not ok when no whole reply came).
    Json send(const std::string& body, const std::string& extraHeads = "") {
        Browser b(port_, address_.c_str());
        return b.post(body, kSessionWaitMs, extraHeads).json;
    }

    bool start() {
        Json j = send(R"({"action":"start"})");
        if (j.code() != 91)
            return false;
        id_ = j.string("session-id");
        return true;
    }
    // "execute" with the members (text of a JSON object without braces), and
    // the extra head fields of its request (each ending in CRLF).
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
    // A poll may wait out the server's polling time first.
    static constexpr int kSessionWaitMs = 60000;

    int port_;
    std::string address_;
    std::string id_;
};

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
