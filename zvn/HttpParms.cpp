/*
 * Answers the questions that come up while a request is served: which dynamic request or site a
 * URL belongs to, which content type an extension has, which texts go with a status code and which
 * extensions are not to be compressed. A URL that matches nothing gives null, while an unknown
 * extension or status code gives a default. Sites have to enter through addSite, because
 * findByPath relies on its trimmed paths and on maxDepth. Content types and the extension list
 * lock around each access; the other tables take no lock here.
 */
#include "zvn/HttpParms.h"

#include "zvn/IpcLock.h"

#include <cctype>
#include <cstring>

// ---------------------------------------------------------------- dynamic requests

HTTP_DYN_REQ* HTTP_DYN_REQ_V::add(const std::string& url, const std::string& method,
                                  HTTP_Site* site) {
    auto entry = std::make_unique<HTTP_DYN_REQ>();
    entry->url = url;
    // A method of "*" makes the entry match by prefix, and any other text makes it match the whole
    // URL only. The method itself is not stored, so find does not tell methods apart.
    entry->exact = method == "*" ? 0 : 1;
    entry->site = site;
    push_back(std::move(entry));
    // The list holds owning pointers, so this address stays good when later additions move the
    // list's storage.
    return back().get();
}

// Entries are tried in the order they were added, and the first match wins, not the longest. A
// prefix entry "/api" takes "/api/x" and also "/apix"; added before an exact "/api/x", it hides
// that entry.
HTTP_DYN_REQ* HTTP_DYN_REQ_V::find(const std::string& url) const {
    for (const auto& entry : *this) {
        if (entry->exact) {
            if (url == entry->url)
                return entry.get();
        } else if (url.size() >= entry->url.size() &&
                   url.compare(0, entry->url.size(), entry->url) == 0) {
            return entry.get();
        }
    }
    return nullptr;
}

void HTTP_Site::addDynamicRequest(const std::string& suffix, const std::string& method) {
    // The root site's path is itself a slash, and joining it to "/x" would give "//x". Elsewhere
    // nothing is put between the two, so the suffix must bring its own slash: "/app" and "/x" give
    // "/app/x".
    dynamicRequests.add(path == "/" ? suffix : path + suffix, method, this);
}

// ---------------------------------------------------------------- sites

HTTP_Site* HTTP_Sites::addSite(const std::string& path, const std::string& rootPath,
                               const std::string& defaultPage, void* userData) {
    // Counts the look-ups findByPath needs to reach this path: one for each slash and one for a
    // last part that no slash closes. "/" gives 1, "/a/" gives 2 and "/a/b" gives 3.
    uint64_t depth = 0;
    for (char c : path)
        if (c == '/')
            ++depth;
    if (!path.empty() && path.back() != '/')
        ++depth;
    // maxDepth only grows. Too small a value would end the search before the deepest site, while
    // too large a one costs only extra look-ups.
    if (depth > maxDepth)
        maxDepth = depth;

    auto site = std::make_unique<HTTP_Site>();
    site->path = path;
    // findByPath cuts the closing slash off before it looks, so the key must not have one: "/app/"
    // is stored as "/app". The size test keeps the root "/" whole.
    if (site->path.size() > 1 && site->path.back() == '/')
        site->path.pop_back();
    site->rootPath = rootPath;
    // With forward slashes and one at the end, a relative file name can be appended directly:
    // "C:\www" becomes "C:/www/". An empty root stays empty instead of turning into "/".
    for (char& c : site->rootPath)
        if (c == '\\')
            c = '/';
    if (!site->rootPath.empty() && site->rootPath.back() != '/')
        site->rootPath += '/';
    site->defaultPage = defaultPage;
    site->userData = userData;

    // Taken before the move, which leaves site null while the object stays where it is.
    HTTP_Site* raw = site.get();
    if (count(raw->path) == 0) {
        emplace(raw->path, std::move(site));
    } else {
        // A reload registers its sites again while connections read the live
        // ones: keep the first registration untouched and hold the new site
        // apart, so what the caller does with it reaches no request.
        refused_[raw->path] = std::move(site);
    }
    // The result does not show whether the site went live. A further refusal for the same path
    // frees the site held in refused_, so a pointer to that one is good only until then.
    return raw;
}

// withoutSlash becomes true only when the URL is exactly a site's path without a closing slash, as
// "/app" for the site "/app". "/app/" and "/app/x" go through findByPath and leave it false, as
// does the root "/".
HTTP_Site* HTTP_Sites::find(const std::string& url, bool& withoutSlash) const {
    withoutSlash = false;
    if (url.size() > 1 && url.back() != '/') {
        // The qualified name reaches the map's own find, which this class's find hides.
        auto it = std::map<std::string, std::unique_ptr<HTTP_Site>>::find(url);
        if (it != end()) {
            withoutSlash = true;
            return it->second.get();
        }
    }
    return findByPath(url);
}

// Looks up the leading parts of the URL from the shortest to the longest and keeps the last hit,
// so the deepest site wins. With the sites "/" and "/app", maxDepth is 2: "/app/x" tries "/" and
// "/app" and gets the second, while "/apple" tries "/" and "/apple" and gets the root. Null when
// no part is a site.
HTTP_Site* HTTP_Sites::findByPath(const std::string& url) const {
    HTTP_Site* result = nullptr;
    uint64_t level = 0;
    for (size_t j = 0; j < url.size() && level < maxDepth; ++j) {
        bool last = j + 1 == url.size();
        if (url[j] != '/' && !last)
            continue;
        ++level;
        // A slash is left out of the part it closes, except the first, which is the root itself; a
        // last character other than a slash belongs to its part. The cuts of "/a/b" are 1, 2 and
        // 4.
        size_t cut = (j == 0 || (last && url[j] != '/')) ? j + 1 : j;
        auto it = std::map<std::string, std::unique_ptr<HTTP_Site>>::find(url.substr(0, cut));
        if (it != end())
            result = it->second.get();
    }
    return result;
}

// ---------------------------------------------------------------- content types

void Content_Types_s::add(const std::string& extension, const std::string& type) {
    SrwExclusiveGuard_t guard(&lock_);
    // An extension that is already known takes the new type.
    types_[extension] = type;
}

// Tries the extension as given, then the entry "*", then defaultType, so adding "*" puts
// defaultType out of use. The answer is a copy made under the lock, so a later add cannot change
// it in the caller's hands.
std::string Content_Types_s::find(const std::string& extension) const {
    SrwSharedGuard_t guard(&lock_);
    auto it = types_.find(extension);
    if (it != types_.end())
        return it->second;
    it = types_.find("*");
    if (it != types_.end())
        return it->second;
    return defaultType;
}

size_t Content_Types_s::size() const {
    SrwSharedGuard_t guard(&lock_);
    return types_.size();
}

// ---------------------------------------------------------------- status table

namespace {

struct StatusRow {
    int32_t code;
    const char* reason;
    const char* description;
};

// The order of the rows does not matter, since the constructor files them in a map by code. A code
// should stand here once: a later row would replace an earlier one. An empty description, as for
// 418, gives a length of 0.
const StatusRow kStatusRows[] = {
    {100, "Continue", "The client should continue with its request"},
    {101, "WebSocket Protocol Handshake", "WebSocket Protocol Handshake"},
    {102, "Processing", "The server has received the request and is still processing it"},
    {200, "OK", "The request is OK (this is the standard response for successful HTTP requests)"},
    {201, "Created", "The request has been fulfilled, and a new resource is created"},
    {202, "Accepted",
     "The request has been accepted for processing, but the processing has not "
     "been completed"},
    {203, "Non-Authoritative Information",
     "The request has been successfully processed, but is returning information that may be "
     "from another source"},
    {204, "No Content",
     "The request has been successfully processed, but is not returning any content"},
    {205, "Reset Content",
     "The request has been successfully processed, but is not returning "
     "any content, and requires that the requester reset the document view"},
    {206, "Partial Content",
     "The server is delivering only part of the resource due to a range header sent by the "
     "client"},
    {207, "Multi-Status",
     "The message body contains a number of separate status codes for "
     "independent operations"},
    {208, "Already Reported",
     "The members of a binding have already been enumerated in a previous reply"},
    {226, "IM Used",
     "The server has fulfilled a request for the resource, and the response is a "
     "representation of the result of instance-manipulations applied to it"},
    {300, "Multiple Choices", "A link list; the user can select a link and go to that location"},
    {301, "Moved Permanently", "The requested page has moved to a new URL"},
    {302, "Found", "resource found"},
    {303, "See Other", "The requested page can be found under a different URL"},
    {304, "Not Modified",
     "Indicates that the resource has not been modified since the version "
     "specified by the request headers"},
    {305, "Use Proxy", "The requested resource is available only through a proxy"},
    {306, "Switch Proxy", "Subsequent requests should use the specified proxy"},
    {307, "Temporary Redirect", "The requested page has moved temporarily to a new URL"},
    {308, "Permanent Redirect",
     "The request and all future requests should be repeated using another URL"},
    {400, "Bad Request", "The request cannot be fulfilled due to bad syntax"},
    {401, "Unauthorized",
     "The request was a legal request, but the server is refusing to "
     "respond to it; authentication is required"},
    {402, "Payment Required", "Reserved for future use"},
    {403, "Forbidden",
     "The request was a legal request, but the server is refusing to respond to it"},
    {404, "Not Found",
     "The requested page could not be found but may be available again in the future"},
    {405, "Method Not Allowed",
     "A request was made of a page using a request method not supported by that page"},
    {406, "Not Acceptable",
     "The requested resource is only capable of generating content not acceptable according to "
     "the Accept headers sent in the request."},
    {407, "Proxy Authentication Required",
     "The client must first authenticate itself with the "
     "proxy"},
    {408, "Request Timeout", "The server timed out waiting for the request"},
    {409, "Conflict", "The request could not be completed because of a conflict in the request"},
    {410, "Gone", "The requested page is no longer available"},
    {411, "Length Required",
     "The Content-Length is not defined; the server will not accept the request without it"},
    {412, "Precondition Failed",
     "The precondition given in the request evaluated to false by the server"},
    {413, "Payload Too Large",
     "The server will not accept the request, because the request entity is too large"},
    {414, "Request-URI Too Long",
     "The server will not accept the request, because the URL is too long"},
    {415, "Unsupported Media Type",
     "The server will not accept the request, because the media type is not supported"},
    {416, "Requested Range Not Satisfiable",
     "The client has asked for a portion of the file, but the server cannot supply that portion"},
    {417, "Expectation Failed",
     "The server cannot meet the requirements of the Expect request-header field."},
    {418, "I'm a teapot", ""},
    {419, "Authentication Timeout", "The previously valid authentication has expired"},
    {420, "Method Failure", "to be used when a method failed"},
    {421, "Misdirected Request",
     "The request was directed at a server that is not able to produce a response"},
    {422, "Unprocessable Entity",
     "The request was well-formed but was unable to be followed due to semantic errors"},
    {423, "Locked", "The resource that is being accessed is locked"},
    {424, "Failed Dependency",
     "The request failed because it depended on another request and that request failed"},
    {426, "Upgrade Required", "The client should switch to a different protocol"},
    {428, "Precondition Required", "The origin server requires the request to be conditional"},
    {429, "Too Many Requests", "The user has sent too many requests in a given amount of time"},
    {431, "Request Header Fields Too Large",
     "The server is unwilling to process the request because its header fields are too large"},
    {440, "Login Timeout", "The client's session has expired and must log in again"},
    {444, "No Response",
     "The server has returned no information to the client and closed the connection"},
    {449, "Retry With", "The request should be retried after performing the appropriate action"},
    {450, "Blocked by Windows Parental Controls",
     "The request was blocked by the parental controls of the client's system"},
    {451, "Unavailable For Legal Reasons",
     "The server is denying access to the resource as a consequence of a legal demand"},
    {494, "Request Header Too Large", "The client sent a request header that is too large"},
    {495, "Cert Error", "The client has provided an invalid certificate"},
    {496, "No Cert", "The client has not provided a required certificate"},
    {497, "HTTP to HTTPS",
     "The client has made a plain HTTP request to a port listening for "
     "HTTPS requests"},
    {498, "Token expired/invalid", "The token of the request has expired or is otherwise invalid"},
    {499, "Client Closed Request",
     "The client closed the connection while the server was processing the request"},
    {500, "Internal Server Error",
     "A generic error message, given when no more specific message is suitable"},
    {501, "Not Implemented",
     "The server either does not recognize the request method, or it lacks the ability to "
     "fulfill the request"},
    {502, "Bad Gateway",
     "The server was acting as a gateway or proxy and received an invalid response from the "
     "upstream server"},
    {503, "Service Unavailable", "The server is currently unavailable (overloaded or down)"},
    {504, "Gateway Timeout",
     "The server was acting as a gateway or proxy and did not receive a "
     "timely response from the upstream server"},
    {505, "HTTP Version Not Supported",
     "The server does not support the HTTP protocol version used in the request"},
    {506, "Variant Also Negotiates",
     "Transparent content negotiation for the request results in a circular reference"},
    {507, "Insufficient Storage",
     "The server is unable to store the representation needed to complete the request"},
    {508, "Loop Detected", "The server detected an infinite loop while processing the request"},
    {509, "Bandwidth Limit Exceeded", "The server has exceeded the bandwidth limit set for it"},
    {510, "Not Extended",
     "Further extensions to the request are required for the server to fulfil it"},
    {511, "Network Authentication Required",
     "The client needs to authenticate to gain network access"},
    {520, "Unknown Error",
     "These error is essentially a \u201c"
     "catch - all\u201d response for when the server "
     "returns something unexpected"},
    {521, "Server close", "The origin server has refused the connection"},
    {522, "Origin Connection Time-out",
     "The connection to the origin server timed out before it answered"},
    {598, "Network read timeout error",
     "The network read timed out behind a proxy serving the request"},
    {599, "Network connect timeout error",
     "The network connection timed out behind a proxy serving the request"},
};

// Both texts must be non-null and end with a NUL, because strlen measures them.
std::unique_ptr<HTTP_SD_s> makeEntry(const char* reason, const char* description) {
    return std::make_unique<HTTP_SD_s>(
        HTTP_SD_s{reason, std::strlen(reason), description, std::strlen(description)});
}

} // namespace

// The default entry is kept outside the map, so walking the map meets only codes that were added.
HTTP_Status_t::HTTP_Status_t() : defaultEntry(makeEntry("Unknow status", "server unknown status")) {
    for (const StatusRow& row : kStatusRows)
        add(row.code, row.reason, row.description);
}

// Adding a known code frees its old entry, so a pointer that get gave for that code must not be
// used afterwards.
void HTTP_Status_t::add(int32_t code, const char* reason, const char* description) {
    (*this)[code] = makeEntry(reason, description);
}

// The result is not null: a code without an entry, such as 299, gets the default one. The table
// keeps ownership.
const HTTP_SD_s* HTTP_Status_t::get(int32_t code) const {
    auto it = std::map<int32_t, std::unique_ptr<HTTP_SD_s>>::find(code);
    return it == end() ? defaultEntry.get() : it->second.get();
}

// ---------------------------------------------------------------- server parameters

HTTP_Parms::HTTP_Parms() : statusTable_(std::make_unique<HTTP_Status_t>()) {
    // status is a plain pointer to the table that statusTable_ owns.
    status = statusTable_.get();
}

HTTP_Parms::~HTTP_Parms() {
    responseHeaders.clear();
    // Frees nothing, as the table belongs to statusTable_.
    status = nullptr;
    // The members go next: the status table, the content types, the dynamic
    // requests, then the sites.
}

// ---------------------------------------------------------------- never-compressed files

namespace {

// Written without a dot, so contains must be asked without one too. Case is free here, since "Z"
// is folded to "z", and an entry that stands twice does not change the answer of contains.
const char* const kDontZipExtensions[] = {
    "3g2", "3ga",  "3gp",  "3gpp", "7z",   "aac",  "ace",   "afa",  "ai",   "aif",     "aiff",
    "alz", "amr",  "apk",  "apk",  "arc",  "arj",  "arw",   "asf",  "au",   "aup",     "avi",
    "azw", "azw3", "b1",   "ba",   "bh",   "bup",  "bz2",   "cab",  "caf",  "cda",     "cdr",
    "cfs", "cpt",  "cr2",  "crw",  "dar",  "dcm",  "dd",    "dgc",  "divx", "djvu",    "dmg",
    "dmg", "dng",  "dot",  "dotx", "dwg",  "dxf",  "ear",   "emz",  "eps",  "epub",    "f4v",
    "fb2", "flac", "flv",  "fpx",  "gca",  "gif",  "gsm",   "gz",   "gzip", "h264",    "ha",
    "hki", "hwp",  "ice",  "ico",  "ics",  "img",  "ipa",   "jar",  "jp2",  "jpeg",    "jpg",
    "kar", "key",  "kgb",  "kmz",  "lha",  "lit",  "lrf",   "lzh",  "lzma", "lzx",     "m2ts",
    "m4a", "m4p",  "m4r",  "m4v",  "mid",  "midi", "mkv",   "mmf",  "mobi", "mod",     "mov",
    "mp2", "mp3",  "mp4",  "mpeg", "mpg",  "mpga", "mswmm", "mts",  "nef",  "odg",     "odp",
    "ogg", "ogv",  "oma",  "opus", "orf",  "pak",  "paq6",  "paq7", "paq8", "partimg", "pcd",
    "pcx", "pdb",  "pdf",  "pea",  "pes",  "pict", "pim",   "pit",  "png",  "pps",     "ppsx",
    "ppt", "pptm", "pptx", "prc",  "psd",  "qcp",  "qda",   "ra",   "ram",  "rar",     "rem",
    "rk",  "rm",   "s7z",  "sda",  "sea",  "sen",  "sfw",   "sfx",  "sit",  "sitx",    "sqx",
    "svg", "swf",  "tar",  "tbz2", "tga",  "tgz",  "tgz",   "tif",  "tiff", "tlz",     "ts",
    "u22", "uc",   "uc0",  "uc2",  "uca",  "ucn",  "ue2",   "uha",  "vep",  "vob",     "war",
    "wav", "webm", "webp", "wim",  "wlmp", "wma",  "wmf",   "wmv",  "wpg",  "woff2",   "xar",
    "xp3", "yz1",  "Z",    "zip",  "zipx", "zoo",  "zpaq",  "zz",
};

} // namespace

// Filled during static initialisation. Static objects of other source files must not use it in
// their constructors, because the language does not fix the order between source files.
DONT_ZIP_FILES_s zvn_dont_zip_files;

DONT_ZIP_FILES_s::DONT_ZIP_FILES_s() {
    SrwExclusiveGuard_t guard(&lock);
    for (const char* extension : kDontZipExtensions)
        extensions.insert(makeKey(extension));
}

// Stored and requested extensions both pass through here, so "JPG" and "jpg" meet in one key. A
// null pointer is not allowed, as a string is built from it.
std::string DONT_ZIP_FILES_s::makeKey(const char* extension) {
    std::string key(extension);
    // Where char is signed, bytes above 127 are negative, and tolower is undefined for those
    // without the cast.
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

void DONT_ZIP_FILES_s::add(const char* extension) {
    // The key is made before the lock is taken, which keeps the locked stretch short.
    std::string key = makeKey(extension);
    SrwExclusiveGuard_t guard(&lock);
    extensions.insert(std::move(key));
}

bool DONT_ZIP_FILES_s::contains(const char* extension) {
    std::string key = makeKey(extension);
    // Shared, so that several threads can ask at once while add is kept out.
    SrwSharedGuard_t guard(&lock);
    return extensions.count(key) != 0;
}

size_t DONT_ZIP_FILES_s::size() {
    SrwSharedGuard_t guard(&lock);
    return extensions.size();
}
