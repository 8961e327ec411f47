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

struct Reply {
    bool ok = false; // a whole reply arrived
    int httpStatus = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string raw;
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
    double number(const char* name) const {
        cJSON* item = json ? cJSON_GetObjectItem(json.get(), name) : nullptr;
        return cJSON_IsNumber(item) ? item->valuedouble : -1e300;
    }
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

class Browser : public vo_test::HttpClient {
public:
    explicit Browser(int port) : HttpClient(port) {}

    // One POST of the body to "/ajax".
    bool send(const std::string& body) {
        return sendRaw("POST /ajax HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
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
    bool closedByServer(int timeoutMs = kWaitMs) { return closedWithoutData(timeoutMs); }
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
