#include "zvn/lp_http.h"

#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// CORS preflights and sliced uploads: two kinds of request that the layer
// answers without the application. The upload's file is the upload sink's
// (zvn/http_upload_sink.cpp).

Context_Evaluate_e LP_HTTP::onPreflight(Message_s* message) {
    if (originField == nullptr) {
        zvn_report(true, ZVN_HERE, 3, -2, nullptr, 0,
                   "cross domain server handshaking header without field '%s'", "Origin");
        return EVALUATE_CLOSE;
    }
    responseFields.setField("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    const std::string* host = firstRequestValue("host");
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

Context_Evaluate_e LP_HTTP::onUpload(Message_s* message) {
    flags |= LPF_BUSY;
    std::string answer;
    int refused = 0;

    // A request that names another file than the upload in progress starts a
    // new upload; it is never written into the old file.
    const std::string* name = firstRequestValue("file-name");
    if (upload_.open() && name != nullptr && *name != filePath)
        upload_.close();

    if (!upload_.open()) {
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
            answer = upload_.start(site->uploadFolder, site->rootPath, *name, target,
                                   firstRequestValue("file-size"), firstRequestValue("slices"));
            refused = upload_.answerStatus();
        }
    }
    if (answer.empty()) {
        answer = upload_.store(parser.body.data, parser.body.length);
        refused = upload_.answerStatus();
    }
    // A file too large for its announced size or the folder's bounds is
    // refused as such (413); the other answers go out with the usual status.
    if (refused != 0)
        status = refused;
    return sendUploadAnswer(message, answer);
}

Context_Evaluate_e LP_HTTP::sendUploadAnswer(Message_s* message, const std::string& text) {
    if (makeMessage(text.data(), text.size()) != 0)
        return EVALUATE_CLOSE;
    return thenReadNext(message, write(message, output->data, output->length));
}
