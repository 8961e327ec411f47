#include "zvn/lp_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cinttypes>
#include <cstdlib>
#include <cstdarg>
#include <cstring>

#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// CORS preflights and sliced uploads: two kinds of request that the layer
// answers without the application.

namespace {

// A whole decimal number (digits only) that fits 63 bits.
bool parseDecimal(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 18)
        return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *value = n;
    return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

// The real path of an open folder ("" when it cannot be told).
std::string folderPath(int folder) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    char path[PATH_MAX + 1];
    ssize_t n = ::readlink(link, path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Creates (or empties) the upload's file for writing, at target under the
// site's root: null when the folder it lies in resolves outside the root,
// when the file is a symbolic link or anything but a regular file with one
// name (a FIFO must not hold the thread, a link must not lead elsewhere), or
// when it cannot be created.
FILE* createUploadFile(const std::string& rootPath, const std::string& target) {
    if (target.find('\0') != std::string::npos)
        return nullptr;
    size_t cut = target.rfind('/');
    if (cut == std::string::npos || cut + 1 >= target.size())
        return nullptr;
    const std::string base = target.substr(cut + 1);
    char* resolved = ::realpath(rootPath.c_str(), nullptr);
    if (resolved == nullptr)
        return nullptr;
    std::string root = resolved;
    free(resolved);
    if (root.empty() || root.back() != '/')
        root += '/';

    // The folder is opened first and its own path checked, so that no link
    // swapped in between the check and the creation can lead elsewhere.
    int folder = ::open(target.substr(0, cut + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return nullptr;
    std::string where = folderPath(folder) + '/';
    if (where.compare(0, root.size(), root) != 0) {
        ::close(folder);
        return nullptr;
    }
    int fd = ::openat(folder, base.c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    ::close(folder);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

} // namespace

Context_Evaluate_e LP_HTTP::onPreflight(Message_s* message) {
    if (originField == nullptr) {
        zvn_report(true, ZVN_HERE, 3, -2, nullptr, 0,
                   "cross domain server handshaking header without field '%s'", "Origin");
        return EVALUATE_CLOSE;
    }
    responseFields.setField("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    const std::string* host = firstRequestValue("Host");
    if (host == nullptr) {
        zvn_report(true, ZVN_HERE, 3, -3, nullptr, 0,
                   "cross domain server handshaking header without field '%s'", "Host");
        return EVALUATE_CLOSE;
    }
    HTTP_Field_s* asked = requestFields->find("Access-Control-Request-Headers");
    responseFields.setField("Access-Control-Allow-Headers",
                            asked != nullptr
                                ? asked->value()
                                : std::string("content-type, x-requested-with, origin, accept"));
    responseFields.setField("Host", *host);
    responseFields.setField("Access-Control-Max-Age", "600");
    responseFields.setField("Vary", "Accept-Encoding, Origin");

    status = 204;
    if (makeHeader(0) != 0)
        return EVALUATE_CLOSE;
    Context_Evaluate_e result = write(message, output->data, output->length);
    if (result != EVALUATE_WAIT)
        return result;
    result = readNext(message);
    if (result != EVALUATE_WAIT)
        return result;
    if (flags & LPF_ANNOUNCED)
        return EVALUATE_WAIT;
    flags |= LPF_ANNOUNCED;
    return passUpEvent(ACCEPT, 0, nullptr, 0);
}

void LP_HTTP::closeUpload() {
    if (uploadFile != nullptr)
        fclose(uploadFile);
    uploadFile = nullptr;
}

Context_Evaluate_e LP_HTTP::onUpload(Message_s* message) {
    flags |= LPF_BUSY;
    std::string answer;

    // A request that names another file than the upload in progress starts a
    // new upload; it is never written into the old file.
    const std::string* name = firstRequestValue("file-name");
    if (uploadFile != nullptr && name != nullptr && *name != filePath)
        closeUpload();

    if (uploadFile == nullptr) {
        if (site == nullptr || site->rootPath.empty()) {
            Context_Evaluate_e result = sendErrorPage(
                ZVN_HERE, message, 406, "HTTP error - the parameter root path is missing");
            return result == EVALUATE_WAIT ? readNext(message) : result;
        }
        if (name == nullptr) {
            answer = "{status:1, message:'error the parameter file name is missing'}";
        } else {
            std::string target = site->rootPath + "upload/" + *name;
            filePath = *name;
            if (target.find("..") != std::string::npos) {
                Context_Evaluate_e result =
                    sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str());
                return result == EVALUATE_WAIT ? readNext(message) : result;
            }
            const std::string* size = firstRequestValue("file-size");
            const std::string* slices = firstRequestValue("slices");
            int64_t sizeValue = 0;
            int64_t slicesValue = 0;
            if (size == nullptr)
                answer = format("{status:1, message:'error the parameter file size is missing, "
                                "file %s'}",
                                name->c_str());
            else if (!parseDecimal(*size, &sizeValue))
                answer = format("{status:1, message:'error the parameter file size is not a "
                                "decimal number, file %s'}",
                                name->c_str());
            else if (slices == nullptr)
                answer = format("{status:1, message:'error the parameter slices is missing, file "
                                "%s'}",
                                name->c_str());
            else if (!parseDecimal(*slices, &slicesValue))
                answer = format("{status:1, message:'error the parameter slices is not a decimal "
                                "number, file %s'}",
                                name->c_str());
            else if (slicesValue < 1)
                answer = format("{status:1, message:'error the file must have at least one "
                                "slice, file %s'}",
                                name->c_str());
            if (answer.empty()) {
                uploadSize = sizeValue;
                uploadSlices = slicesValue;
                uploadSliceCount = 0;
                uploadBytes = 0;
                uploadFile = createUploadFile(site->rootPath, target);
                if (uploadFile == nullptr)
                    answer = format("{status:1, message:'error opening file %s'}", name->c_str());
            }
        }
    }

    if (answer.empty()) {
        const char* fileName = filePath.c_str();
        uint64_t length = parser.body.length;
        ++uploadSliceCount;
        uploadBytes += static_cast<int64_t>(length);
        size_t written = length > 0 ? fwrite(parser.body.data, 1, length, uploadFile) : 0;
        if (written == length && fflush(uploadFile) == 0) {
            uint64_t percentage =
                uploadSlices < 1 ? 0 : static_cast<uint64_t>(uploadSliceCount * 100 / uploadSlices);
            int code = 0;
            if (!(uploadSliceCount < uploadSlices || uploadBytes < uploadSize)) {
                closeUpload();
                code = 9;
            }
            answer = format("{status:%d, filename:'%s', slice:%" PRIu64 ", slices:%" PRIu64
                            ", percentage:%" PRIu64 ", bytes:%" PRIu64 ", filesize:%" PRIu64 "}",
                            code, fileName, static_cast<uint64_t>(uploadSliceCount),
                            static_cast<uint64_t>(uploadSlices), percentage,
                            static_cast<uint64_t>(uploadBytes), static_cast<uint64_t>(uploadSize));
        } else {
            answer = format("{status:1, message:'error writing on file %s, bytes received: %" PRIu64
                            ", bytes written: %" PRIu64 "'}",
                            fileName, length, static_cast<uint64_t>(written));
        }
    }
    return sendUploadAnswer(message, answer);
}

Context_Evaluate_e LP_HTTP::sendUploadAnswer(Message_s* message, const std::string& text) {
    if (makeMessage(text.data(), text.size()) != 0)
        return EVALUATE_CLOSE;
    Context_Evaluate_e result = write(message, output->data, output->length);
    return result == EVALUATE_WAIT ? readNext(message) : result;
}
