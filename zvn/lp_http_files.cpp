#include "zvn/lp_http.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"
#include "zvn/zvn_helpers.h"

// Static files under a site's root, the entity tags and dates of their
// answers, and the XHTML error page of every layer error. The body of a
// file's answer (compression, pieces, the range of the file) is the file
// sender's (zvn/http_file_sender.cpp).

namespace {

// The extension behind the last '.' of the last path component; the first
// character of the path is never taken as the dot.
std::string fileExtension(const std::string& path) {
    for (size_t i = path.size(); i-- > 1;) {
        char c = path[i];
        if (c == '/')
            break;
        if (c == '.')
            return path.substr(i + 1);
    }
    return std::string();
}

std::string fileName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace

std::string LP_HTTP::base64Encode(const void* bytes, uint64_t count) {
    std::string text(4 * ((count + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            static_cast<const unsigned char*>(bytes), static_cast<int>(count));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

std::string LP_HTTP::makeETag(const std::string& text) {
    // The tag depends on the text alone: the last one of the thread is kept
    // for the same text (the same file, unchanged, asked for again).
    thread_local std::string lastText;
    thread_local std::string lastTag;
    if (!lastTag.empty() && text == lastText)
        return lastTag;
    // Fetched once: the one-shot SHA1() looks the algorithm up on every call,
    // and this runs for every file served.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char digest[SHA_DIGEST_LENGTH];
    if (sha1 == nullptr ||
        EVP_Digest(text.data(), text.size(), digest, nullptr, sha1, nullptr) != 1)
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    lastTag = "W/\"" + base64Encode(digest, sizeof digest) + "\"";
    lastText = text;
    return lastTag;
}

std::string LP_HTTP::htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string LP_HTTP::errorPage(const std::string& hostName, int32_t pageStatus,
                               const char* description, const char* detail) {
    std::string page;
    page.reserve(1024);
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>";
    // The host name comes from the configuration: it is text, never markup.
    const std::string host = htmlEscape(hostName);
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html'..textCharset..'\"><title>";
    page += host;
    page += "- Error report</title>";
    page += "<style type=\"text/css\"><!--"
            "BODY {font-family:Tahoma,Arial,sans-serif;color:blue;background-color:white;}"
            "H1 {font-size:22px;}"
            "H2 {font-size:16px;}"
            "H3 {font-size:14px;}"
            "b {font-size:14px;}"
            "P {font-size:12px;}"
            "HR {color : Blue;}";
    page += "--></style></head><body><h3>Server: ";
    page += host;
    page += "</h3><hr/><h1>HTTP Status: ";
    page += std::to_string(pageStatus);
    page += "</h1><hr/><b>description: </b>&nbsp;";
    page += description ? description : "";
    if (detail != nullptr) {
        page += "</h1><hr/><b>detailed message: </b>&nbsp;";
        page += detail;
    }
    page += "<hr/></body></html>";
    return page;
}

Context_Evaluate_e LP_HTTP::sendErrorPage(const char* source, int line, Message_s* message,
                                          int32_t pageStatus, const char* format, ...) {
    status = pageStatus;
    // An error page carries none of the fields prepared for the file it replaces.
    responseFields.clear();
    responseFields.setField("Content-Type", parms->contentTypes.find("html"));

    const HTTP_SD_s* sd = parms->status->get(pageStatus);
    std::string code = std::to_string(pageStatus);
    std::string detail;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        detail = zvn_format_text_v(format, args);
        va_end(args);
    }
    std::string escaped = htmlEscape(detail);
    std::string host = parms->hostName.get();
    std::string page =
        errorPage(host, pageStatus, sd->description, format != nullptr ? escaped.c_str() : nullptr);

    if (pageStatus != 404) {
        if (format != nullptr)
            zvn_report(true, source, line, 3, pageStatus, nullptr, 0,
                       "HTTP Status: %s, description: %s, detailed message: %s", code.c_str(),
                       sd->description, detail.c_str());
        else
            zvn_report(true, source, line, 3, pageStatus, nullptr, 0,
                       "HTTP Status: %s, description: %s", code.c_str(), sd->description);
    }

    if (makeHeader(page.size()) != 0)
        return EVALUATE_CLOSE;
    if (!headOnly_)
        output->append(page);
    return write(message, output->data, output->length);
}

namespace {

// The failures that mean there is no such file.
bool isMissing(uint32_t error) {
    return error == platform::kErrFileNotFound || error == platform::kErrPathNotFound ||
           error == platform::kErrFilenameExcedRange;
}

} // namespace

bool LP_HTTP::openFile(Message_s* message, const std::string& path, platform::File* file,
                       platform::FileStatus* st, bool probe, Context_Evaluate_e* answer) {
    // The status comes from the open file itself: the file answered is the
    // file whose status was checked, whatever happens to the path meanwhile.
    file->close();
    uint32_t error = path.find('\0') != std::string::npos
                         ? platform::kErrFileNotFound
                         : site->uploadFolder.open(file, st, site->rootPath, path);
    if (error == 0)
        return true;
    if (!isMissing(error)) {
        // There but not readable (no permission, a socket): its status still
        // tells a folder from a file, and nothing is read from it.
        platform::File entry;
        error = entry.open_entry(path);
        if (error == 0)
            error = entry.status(st);
        if (error == 0)
            return true;
    }
    if (isMissing(error)) {
        status = 404;
        if (probe) {
            probeMissing_ = true;
            *answer = EVALUATE_WAIT;
        } else {
            *answer = sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str());
        }
        return false;
    }
    if (error == platform::kErrInvalidParameter) {
        zvn_report(true, ZVN_HERE, 1, 520, nullptr, 0,
                   "invalid parameter to retrieve file status for file: %s, URL: %s", path.c_str(),
                   url.c_str());
        *answer = sendErrorPage(ZVN_HERE, message, 520, "URL: %s", url.c_str());
        return false;
    }
    zvn_report(true, ZVN_HERE, 1, 420, nullptr, 0,
               "there is impossible to retrieve file statistics for file: %s, URL: %s",
               path.c_str(), url.c_str());
    *answer = sendErrorPage(ZVN_HERE, message, 420, "URL: %s", url.c_str());
    return false;
}

bool LP_HTTP::findFile(Message_s* message, bool probe, platform::File* file,
                       platform::FileStatus* st, Context_Evaluate_e* answer) {
    filePath = site->rootPath;
    size_t skip = site->path == "/" ? 0 : 1;
    bool found = false;
    if (url.size() > site->path.size() + skip) {
        filePath += url.substr(site->path.size() + skip);
        if (filePath.find("..") != std::string::npos) {
            *answer = sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str());
            return false;
        }
        size_t hash = filePath.find('#');
        if (hash != std::string::npos)
            filePath.resize(hash);
        if (filePath.empty() || filePath.back() != '/') {
            if (!openFile(message, filePath, file, st, probe, answer))
                return false;
            found = true;
            if (st->directory) {
                // A folder is answered with its default page.
                file->close();
                filePath += '/';
                found = false;
            }
        }
    }
    if (url.size() == 1 || (!filePath.empty() && filePath.back() == '/')) {
        if (site->defaultPage.empty()) {
            *answer = sendErrorPage(ZVN_HERE, message, 406,
                                    "HTTP error - the parameter default page is missing");
            return false;
        }
        filePath += site->defaultPage;
        return openFile(message, filePath, file, st, probe, answer);
    }
    return found || openFile(message, filePath, file, st, probe, answer);
}

Context_Evaluate_e LP_HTTP::serveFile(Message_s* message, bool probe) {
    upload_.close();
    flags |= LPF_BUSY;

    if (parms->hostName.empty())
        return sendErrorPage(ZVN_HERE, message, 406,
                             "HTTP error - the parameter host name is missing");
    if (site == nullptr || site->rootPath.empty())
        return sendErrorPage(ZVN_HERE, message, 406,
                             "HTTP error - the parameter root path is missing");
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "\nURL: %s\nSite:\n\tURL: %s\n\trootPath: %s\n\tdefaultPage: %s\n",
                       url.c_str(), site->path.c_str(), site->rootPath.c_str(),
                       site->defaultPage.c_str());

    platform::File file;
    platform::FileStatus st;
    Context_Evaluate_e answer = EVALUATE_WAIT;
    if (!findFile(message, probe, &file, &st, &answer))
        return answer;
    if (zvn_trace_data_flag.load(std::memory_order_relaxed))
        zvn_trace_text(ZVN_HERE, "filename: %s", filePath.c_str());
    return answerWithFile(message, std::move(file), st);
}

Context_Evaluate_e LP_HTTP::answerWithFile(Message_s* message, platform::File file,
                                           const platform::FileStatus& st) {
    std::string extension = fileExtension(filePath);
    std::string contentType = parms->contentTypes.find(extension);
    // The validators of the file last answered on this thread stay while it is
    // the same file, unchanged, of the same type.
    struct Validators_s {
        std::string path;
        int64_t modified = 0;
        std::string type;
        std::string date;
        std::string etag;
    };
    thread_local Validators_s last;
    if (last.etag.empty() || last.modified != st.modified || last.path != filePath ||
        last.type != contentType) {
        last.date = httpDate(static_cast<time_t>(st.modified));
        last.etag = makeETag(filePath + last.date + contentType);
        last.path = filePath;
        last.modified = st.modified;
        last.type = contentType;
    }
    const std::string& date = last.date;
    const std::string& etag = last.etag;
    responseFields.setField("ETag", etag);
    responseFields.setField("Last-Modified", date);

    const std::string* match = firstRequestValue("if-none-match");
    if (match != nullptr && *match == etag) {
        status = 304;
        return writeHead(message);
    }

    responseFields.setField("Content-Type", contentType);
    if (!parms->pageExtension.empty() && parms->pageExtension == extension)
        return passPageUp();

    try {
        // Only regular files are served: a FIFO or a device under the root must
        // not hold a pool thread, and is answered like a missing file.
        if (!file.is_open() || !st.regular)
            return sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str());
        status = 200;
        if (hasParameterValue("download", "1"))
            markAsDownload();
        // The upload folder under the root (or below it), however the URL
        // named the file.
        if (site->uploadFolder.holds(file, site->rootPath, filePath)) {
            // What a page uploaded is handed to the browser as a download,
            // never shown: it must not run as a page of the service's origin.
            if (responseFields.find("Content-Disposition") == nullptr)
                replaceResponseField("Content-Disposition", "attachment");
            replaceResponseField("X-Content-Type-Options", "nosniff");
        }
        return files().wantsGzip(st.size, extension, firstRequestValue("accept-encoding"))
                   ? sendGzipFile(message, std::move(file), st.size, filePath, extension)
                   : sendFile(message, std::move(file), st.size, filePath);
    } catch (...) {
        files().end();
        return sendErrorPage(ZVN_HERE, message, 500, nullptr);
    }
}

Context_Evaluate_e LP_HTTP::passPageUp() {
    if (!(flags & LPF_ANNOUNCED)) {
        flags |= LPF_ANNOUNCED;
        Context_Evaluate_e result = passUpEvent(ACCEPT, 0, nullptr, 0);
        if (result != EVALUATE_WAIT)
            return result;
        owner->setCurrent(this);
    }
    return passUpEvent(HTTP_PAGE_REQUEST, 0, filePath.data(), filePath.size());
}

bool LP_HTTP::hasParameterValue(const char* name, const char* value) const {
    for (const auto& field : parser.parameters.fields)
        if (field->name == name && !field->values.empty() && field->values.front() == value)
            return true;
    return false;
}

void LP_HTTP::markAsDownload() {
    std::string name = fileName(filePath);
    replaceResponseField("Content-Type", "application/octet-stream");
    replaceResponseField("Content-Disposition", "attachment; filename=" + name);
    replaceResponseField("Cache-Control", "private");
    replaceResponseField("Content-Description", "File Transfer");
    replaceResponseField("Content-Transfer-Encoding", "binary");
}

Context_Evaluate_e LP_HTTP::sendGzipFile(Message_s* message, platform::File file, uint64_t size,
                                         const std::string& name, const std::string& extension) {
    output->discardAndReserve(0);
    const HTTP_File_Sender::Pack_e packed = files().pack(std::move(file), size, name, extension);
    if (packed == HTTP_File_Sender::Pack_e::FAILED)
        return sendErrorPage(ZVN_HERE, message, 500, "Internal server error");
    if (packed == HTTP_File_Sender::Pack_e::PACKED)
        responseFields.setField("content-encoding", "gzip");

    if (makeHeader(files().heldSize()) != 0) {
        files().dropHeld();
        return EVALUATE_CLOSE;
    }
    if (headOnly_) {
        // A HEAD gets the head that the GET of the same file gets.
        files().dropHeld();
        return write(message, output->data, output->length);
    }
    files().begin(platform::File(), 0, name);
    return files().next(message);
}

Context_Evaluate_e LP_HTTP::sendFile(Message_s* message, platform::File file, uint64_t size,
                                     const std::string& name) {
    output->discardAndReserve(0);
    if (makeHeader(size) != 0)
        return EVALUATE_CLOSE;
    if (size == 0 || headOnly_)
        return write(message, output->data, output->length);
    files().dropHeld();
    files().begin(std::move(file), size, name);
    // A small file is read behind its head and goes out with it in one send:
    // cheaper than a send of the head and then a range of the file.
    if (size > kInlineFileMax && fileRangesBelow())
        return files().sendRange(message);
    return files().next(message);
}

bool LP_HTTP::fileRangesBelow() const {
    return handle != nullptr && context != nullptr && atBottom() && handle->sendsFileRanges() &&
           zvn_trace_flag.load(std::memory_order_relaxed) == 0 &&
           !zvn_trace_data_flag.load(std::memory_order_relaxed);
}

HTTP_File_Sender& LP_HTTP::files() {
    if (!files_)
        files_ = std::make_unique<HTTP_File_Sender>(fileSenderLink());
    return *files_;
}

HTTP_File_Sender::Link_s LP_HTTP::fileSenderLink() {
    return HTTP_File_Sender::Link_s{
        .output = output,
        .write = [this](Message_s* message, const void* data,
                        uint64_t size) { return write(message, data, size); },
        .readNext = [this](Message_s* message) { return readNext(message); },
        .linger = [this](Message_s* message) { return linger(message); },
        .failurePage =
            [this](Message_s* message) {
                return sendErrorPage(ZVN_HERE, message, 500, "Internal server error");
            },
        .fail = [this](Message_s* message, int32_t error) { return fail(message, error); },
        .postRange =
            [this](Message_File_Range_s range) {
                return context->postFileRange(handle, nullptr, std::move(range));
            },
        .closeAfterWrite = closeAfterWrite_,
        .ownWritesInFlight = ownWritesInFlight_,
    };
}
