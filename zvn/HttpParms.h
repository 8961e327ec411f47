// Configuration of the HTTP layer: server parameters, sites, dynamic requests,
// content types, the status table and the process-wide set of file extensions
// that are never compressed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "zvn/http_upload_sink.h"

// A text that a configuration reload may replace while connection threads read
// it: readers always get a whole value, the old one or the new one.
class HTTP_Parm_Text_t {
public:
    // A reader's own copy of a value, with the stamp of the value it copied.
    struct Copy_s {
        uint64_t stamp = 0;
        std::shared_ptr<const std::string> value;
    };

    HTTP_Parm_Text_t() : HTTP_Parm_Text_t(std::string()) {}
    explicit HTTP_Parm_Text_t(std::string text)
        : value_(std::make_shared<const std::string>(std::move(text))), stamp_(nextStamp()) {}
    HTTP_Parm_Text_t(const HTTP_Parm_Text_t&) = delete;

    HTTP_Parm_Text_t& operator=(std::string text) {
        set(std::move(text));
        return *this;
    }
    void set(std::string text) {
        auto fresh = std::make_shared<const std::string>(std::move(text));
        std::lock_guard<std::mutex> guard(m_);
        value_.swap(fresh);
        stamp_.store(nextStamp(), std::memory_order_release);
    }
    // The current value; it stays valid and unchanged however often it is replaced.
    std::shared_ptr<const std::string> snapshot() const {
        std::lock_guard<std::mutex> guard(m_);
        return value_;
    }
    // The current value through the reader's copy (a thread's own, say),
    // which is taken afresh only when the value has been set since, or when
    // it is the copy of another text: every value set has a stamp of its own.
    // The value stays valid until the copy is taken afresh.
    const std::string& current(Copy_s& copy) const {
        if (copy.stamp != stamp_.load(std::memory_order_acquire) || !copy.value) {
            std::lock_guard<std::mutex> guard(m_);
            copy.value = value_;
            copy.stamp = stamp_.load(std::memory_order_relaxed);
        }
        return *copy.value;
    }
    std::string get() const { return *snapshot(); }
    operator std::string() const { return get(); }
    bool empty() const { return snapshot()->empty(); }

private:
    static uint64_t nextStamp() {
        static std::atomic<uint64_t> stamps{0};
        return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    mutable std::mutex m_;
    std::shared_ptr<const std::string> value_;
    std::atomic<uint64_t> stamp_;
};

class HTTP_Site;

struct HTTP_DYN_REQ {
    // A dynamic request carries the application's messages, not files: its
    // body is capped far below the layer's own cap (answered 413 above it).
    // The default holds the largest message of either program (a MATCH with
    // 1,000 stored templates of 4,096 characters) with room to spare.
    static constexpr uint64_t kDefaultMaxBodySize = 8ull * 1024 * 1024;

    std::string url;
    int32_t exact = 0; // 1 exact match, 0 prefix match
    HTTP_Site* site = nullptr;
    uint64_t maxBodySize = kDefaultMaxBodySize;
};

// The entries belong to the list.
class HTTP_DYN_REQ_V : public std::vector<std::unique_ptr<HTTP_DYN_REQ>> {
public:
    HTTP_DYN_REQ_V() = default;
    HTTP_DYN_REQ_V(const HTTP_DYN_REQ_V&) = delete;
    HTTP_DYN_REQ_V& operator=(const HTTP_DYN_REQ_V&) = delete;
    virtual ~HTTP_DYN_REQ_V() = default;

    // The method "*" registers a prefix match, any other text an exact one.
    HTTP_DYN_REQ* add(const std::string& url, const std::string& method, HTTP_Site* site);
    // The first entry, in registration order, that matches the URL; null for none.
    HTTP_DYN_REQ* find(const std::string& url) const;
};

class HTTP_Site {
public:
    void addDynamicRequest(const std::string& suffix, const std::string& method);

    std::string path;
    std::string rootPath;
    std::string defaultPage;
    void* userData = nullptr;
    HTTP_DYN_REQ_V dynamicRequests;
    // The upload folder under rootPath, kept open for the files served.
    HTTP_Upload_Folder uploadFolder;
};

// The sites belong to the table.
class HTTP_Sites : public std::map<std::string, std::unique_ptr<HTTP_Site>> {
public:
    HTTP_Sites() = default;
    HTTP_Sites(const HTTP_Sites&) = delete;
    HTTP_Sites& operator=(const HTTP_Sites&) = delete;
    virtual ~HTTP_Sites() = default;

    // Registers a site. When its path is registered already, the first site
    // stays in force: the new one is returned without being entered, is kept
    // apart (changes to it reach no request) and is released with the table or
    // when the same path is refused again.
    HTTP_Site* addSite(const std::string& path, const std::string& rootPath,
                       const std::string& defaultPage, void* userData);
    // The site for a request URL; withoutSlash tells that the URL named a site
    // exactly but lacks its trailing '/'.
    HTTP_Site* find(const std::string& url, bool& withoutSlash) const;
    // The site with the longest registered path that prefixes the URL.
    HTTP_Site* findByPath(const std::string& url) const;

    uint64_t maxDepth = 0;

private:
    std::map<std::string, std::unique_ptr<HTTP_Site>> refused_;
};

class Content_Types_s {
public:
    Content_Types_s() = default;
    Content_Types_s(const Content_Types_s&) = delete;
    Content_Types_s& operator=(const Content_Types_s&) = delete;
    virtual ~Content_Types_s() = default;

    void add(const std::string& extension, const std::string& type);
    // The type of the extension (case-sensitive), else that of "*", else defaultType.
    std::string find(const std::string& extension) const;
    std::string find(const char* extension) const { return find(std::string(extension)); }
    size_t size() const;

    const std::string defaultType{"application/octet-stream"};

private:
    // A reload adds types while connections look them up.
    mutable platform::RwLock lock_;
    std::map<std::string, std::string> types_;
};

struct HTTP_SD_s {
    const char* reason;
    uint64_t reasonLength;
    const char* description;
    uint64_t descriptionLength;
};

// The records belong to the table.
class HTTP_Status_t : public std::map<int32_t, std::unique_ptr<HTTP_SD_s>> {
public:
    HTTP_Status_t();
    HTTP_Status_t(const HTTP_Status_t&) = delete;
    HTTP_Status_t& operator=(const HTTP_Status_t&) = delete;
    virtual ~HTTP_Status_t() = default;

    // The texts are not copied: they must outlive the table.
    void add(int32_t code, const char* reason, const char* description);
    // Never null: unknown codes answer defaultEntry.
    const HTTP_SD_s* get(int32_t code) const;

    std::unique_ptr<HTTP_SD_s> defaultEntry;
};

class HTTP_Parms {
public:
    HTTP_Parms();
    HTTP_Parms(const HTTP_Parms&) = delete;
    HTTP_Parms& operator=(const HTTP_Parms&) = delete;
    virtual ~HTTP_Parms();

    HTTP_Parm_Text_t hostName{"broker"};
    HTTP_Parm_Text_t charset;
    std::string pageExtension;
    // The status table, which the parameters own (statusTable_); callers
    // share it by this pointer.
    HTTP_Status_t* status = nullptr;
    HTTP_Sites sites;
    HTTP_DYN_REQ_V dynamicRequests;
    Content_Types_s contentTypes;
    std::map<std::string, std::string> responseHeaders;
    // Connection lifetimes on the server side, in seconds (0: no bound): a
    // connection that has not sent a complete request head this long after it
    // was accepted or after the first byte of a request, or that stays idle
    // this long between an answer and its next request, is closed. A request
    // that the application holds (a long poll) is never cut, and a connection
    // upgraded to WebSocket is not subject to either bound.
    // A request body must keep arriving: one that brings no byte for
    // requestHeadTimeout seconds closes the connection as well.
    uint32_t requestHeadTimeout = kDefaultRequestHeadTimeout;
    // A server for programs only: every request whose Origin is of the form
    // that browsers send (a scheme followed by "://", or "null"; every browser
    // names its page's origin so in a cross-site request and in every
    // WebSocket upgrade) is answered 403 and its connection ends. A program's
    // WebSocket client names its own address ("address:port") and is served,
    // and an upgrade needs no Origin.
    bool refuseOrigin = false;
    uint32_t keepAliveTimeout = kDefaultKeepAliveTimeout;
    static constexpr uint32_t kDefaultRequestHeadTimeout = 60;
    static constexpr uint32_t kDefaultKeepAliveTimeout = 120;
    // A connection upgraded to WebSocket on the server side that stays silent
    // for webSocketSilenceTimeout seconds is pinged, and closed when nothing
    // (a pong or any frame) arrives within webSocketPongTimeout seconds after
    // the ping. 0 (the default): no bound, for servers whose peers are not
    // browsers (an agent's listener); a browser's server sets the defaults.
    uint32_t webSocketSilenceTimeout = 0;
    uint32_t webSocketPongTimeout = kDefaultWebSocketPongTimeout;
    static constexpr uint32_t kDefaultWebSocketSilenceTimeout = 120;
    static constexpr uint32_t kDefaultWebSocketPongTimeout = 30;
    // A connection this side opens as a WebSocket client whose handshake is
    // not answered within webSocketHandshakeTimeout seconds of the connect is
    // closed, and the application hears of it as of a connect that timed out.
    // 0 (the default): no bound. Atomic: a configuration update may change it
    // while connections wait.
    std::atomic<uint32_t> webSocketHandshakeTimeout{0};

private:
    // Declared last, so the status table goes first when the parameters are
    // destroyed: then the content types, the dynamic requests and the sites.
    std::unique_ptr<HTTP_Status_t> statusTable_;
};

class DONT_ZIP_FILES_s {
public:
    DONT_ZIP_FILES_s();
    DONT_ZIP_FILES_s(const DONT_ZIP_FILES_s&) = delete;
    DONT_ZIP_FILES_s& operator=(const DONT_ZIP_FILES_s&) = delete;
    virtual ~DONT_ZIP_FILES_s() = default;

    void add(const char* extension);
    bool contains(const char* extension);
    // The extension lower-cased (ASCII letters only), whole.
    static std::string makeKey(const char* extension);
    size_t size();

    platform::RwLock lock;
    std::set<std::string> extensions;
};

// The one process-wide set of extensions whose files are sent uncompressed.
extern DONT_ZIP_FILES_s zvn_dont_zip_files;
