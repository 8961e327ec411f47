#include "zvn/lp_http.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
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

// The file name as the answers echo it, inside a single-quoted string: a
// quote or a backslash cannot end the string, and nothing in it can be read
// as markup (the answer has no content type of its own) or breaks a line.
// Other bytes, UTF-8 included, stay as they are.
std::string quotedName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' ||
            c == '&') {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Creates (or empties) the upload's file for writing, at target under the
// site's root: not open when the folder it lies in resolves outside the root,
// when the file is a symbolic link or anything but a regular file with one
// name (a FIFO must not hold the thread, a link must not lead elsewhere), or
// when it cannot be created.
platform::File createUploadFile(const std::string& rootPath, const std::string& target) {
    platform::File file;
    size_t cut = target.rfind('/');
    if (cut == std::string::npos || cut + 1 >= target.size())
        return file;
    std::string root = platform::real_path(rootPath);
    if (root.empty())
        return file;
    if (root.back() != '/')
        root += '/';

    // The folder is opened first and its own path checked, so that no link
    // swapped in between the check and the creation can lead elsewhere.
    platform::File folder;
    if (folder.open_folder(target.substr(0, cut + 1)) != 0)
        return file;
    const std::string where = folder.real_path() + '/';
    if (where.compare(0, root.size(), root) != 0)
        return file;
    if (file.create_in(folder, target.substr(cut + 1)) != 0)
        return file;
    platform::FileStatus status;
    if (file.status(&status) != 0 || !status.regular || status.links != 1 || file.truncate(0) != 0)
        file.close();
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
    // Several request lines of the field make one list.
    HTTP_Field_s* asked = requestFields->find("Access-Control-Request-Headers");
    std::string allowed = "content-type, x-requested-with, origin, accept";
    if (asked != nullptr) {
        allowed.clear();
        for (const std::string& value : asked->values)
            if (!value.empty())
                allowed += (allowed.empty() ? "" : ", ") + value;
    }
    responseFields.setField("Access-Control-Allow-Headers", allowed);
    responseFields.setField("Host", *host);
    responseFields.setField("Access-Control-Max-Age", "600");
    responseFields.setField("Vary", "Accept-Encoding, Origin");

    status = 204;
    Context_Evaluate_e result = writeHead(message);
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
    uploadFile.close();
}

Context_Evaluate_e LP_HTTP::onUpload(Message_s* message) {
    flags |= LPF_BUSY;
    std::string answer;

    // A request that names another file than the upload in progress starts a
    // new upload; it is never written into the old file.
    const std::string* name = firstRequestValue("file-name");
    if (uploadFile.is_open() && name != nullptr && *name != filePath)
        closeUpload();

    if (!uploadFile.is_open()) {
        if (site == nullptr || site->rootPath.empty())
            return thenReadNext(message,
                                sendErrorPage(ZVN_HERE, message, 406,
                                              "HTTP error - the parameter root path is missing"));
        if (name == nullptr) {
            answer = "{status:1, message:'error the parameter file name is missing'}";
        } else {
            std::string target = site->rootPath + "upload/" + *name;
            filePath = *name;
            if (target.find("..") != std::string::npos)
                return thenReadNext(message,
                                    sendErrorPage(ZVN_HERE, message, 404, "URL: %s", url.c_str()));
            answer = startUpload(*name, target);
        }
    }
    if (answer.empty())
        answer = storeSlice();
    return sendUploadAnswer(message, answer);
}

std::string LP_HTTP::startUpload(const std::string& name, const std::string& target) {
    const std::string shown = quotedName(name);
    const std::string* size = firstRequestValue("file-size");
    const std::string* slices = firstRequestValue("slices");
    int64_t sizeValue = 0;
    int64_t slicesValue = 0;
    if (size == nullptr)
        return formatText("{status:1, message:'error the parameter file size is missing, "
                          "file %s'}",
                          shown.c_str());
    if (!parseDecimal(*size, &sizeValue))
        return formatText("{status:1, message:'error the parameter file size is not a "
                          "decimal number, file %s'}",
                          shown.c_str());
    if (slices == nullptr)
        return formatText("{status:1, message:'error the parameter slices is missing, file "
                          "%s'}",
                          shown.c_str());
    if (!parseDecimal(*slices, &slicesValue))
        return formatText("{status:1, message:'error the parameter slices is not a decimal "
                          "number, file %s'}",
                          shown.c_str());
    if (slicesValue < 1)
        return formatText("{status:1, message:'error the file must have at least one "
                          "slice, file %s'}",
                          shown.c_str());
    uploadSize = sizeValue;
    uploadSlices = slicesValue;
    uploadSliceCount = 0;
    uploadBytes = 0;
    uploadFile = createUploadFile(site->rootPath, target);
    if (!uploadFile.is_open())
        return formatText("{status:1, message:'error opening file %s'}", shown.c_str());
    return std::string();
}

std::string LP_HTTP::storeSlice() {
    const std::string shown = quotedName(filePath);
    const char* fileName = shown.c_str();
    uint64_t length = parser.body.length;
    ++uploadSliceCount;
    uploadBytes += static_cast<int64_t>(length);
    uint32_t error = 0;
    size_t written = length > 0 ? uploadFile.write(parser.body.data, length, &error) : 0;
    if (written != length || error != 0)
        return formatText("{status:1, message:'error writing on file %s, bytes received: %" PRIu64
                          ", bytes written: %" PRIu64 "'}",
                          fileName, length, static_cast<uint64_t>(written));
    uint64_t percentage =
        uploadSlices < 1 ? 0 : static_cast<uint64_t>(uploadSliceCount * 100 / uploadSlices);
    int code = 0;
    if (!(uploadSliceCount < uploadSlices || uploadBytes < uploadSize)) {
        closeUpload();
        code = 9;
    }
    return formatText("{status:%d, filename:'%s', slice:%" PRIu64 ", slices:%" PRIu64
                      ", percentage:%" PRIu64 ", bytes:%" PRIu64 ", filesize:%" PRIu64 "}",
                      code, fileName, static_cast<uint64_t>(uploadSliceCount),
                      static_cast<uint64_t>(uploadSlices), percentage,
                      static_cast<uint64_t>(uploadBytes), static_cast<uint64_t>(uploadSize));
}

Context_Evaluate_e LP_HTTP::sendUploadAnswer(Message_s* message, const std::string& text) {
    if (makeMessage(text.data(), text.size()) != 0)
        return EVALUATE_CLOSE;
    return thenReadNext(message, write(message, output->data, output->length));
}
