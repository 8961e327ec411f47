#include "sources/fingerprint/FingerprintMsg.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include <cjson/cJSON.h>

#include "platform/file_io.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "sources/fingerprint/jpeg/jpegenc.h"
#include "zvn/context.h"
#include "zvn/context_manager.h"
#include "zvn/message.h"
#include "zvn/threadpool_env.h"

namespace {

#define REPORT(status, comCode, retCode, ...)                                                      \
    logEvent(status, __FILE__, __LINE__, comCode, retCode, nullptr, 0, __VA_ARGS__)

// Notifications queued or being delivered, and deliveries running, in the
// whole process.
platform::InFlightCount& inFlight() {
    static platform::InFlightCount count;
    return count;
}

std::atomic<uint64_t> g_nextNumber{0};

// The random part of the preview names: 96 bits.
constexpr size_t kPreviewSecretBytes = 12;
// Preview files are the user's own: other users of the computer read none.
constexpr unsigned kPreviewFileMode = 0600;

const char* extensionOf(int32_t kind) {
    switch (kind) {
    case IMAGE_RAW:
        return "raw";
    case IMAGE_JPEG:
        return "jpg";
    case IMAGE_BMP:
        return "bmp";
    default:
        return nullptr;
    }
}

// The temporary name of a preview file: in the same folder, unique to the
// notifier (the final name is) and never served under the final name.
std::string temporaryPath(const char* path) {
    return std::string(path) + ".part";
}

} // namespace

// ---- queue ------------------------------------------------------------------------------

FingerprintMsgQueue::~FingerprintMsgQueue() {
    // A queue with entries has a delivery under way, which owns it; so this is
    // empty unless something went wrong. Nothing is left counted in any case.
    for (Entry& e : entries_) {
        cJSON_Delete(e.object);
        inFlight().leave();
    }
}

void FingerprintMsgQueue::push(Context_Manager_t* manager, uint64_t contextId, uint64_t handleId,
                               cJSON* object) {
    inFlight().enter();
    bool schedule = false;
    {
        std::lock_guard guard(mutex_);
        entries_.push_back(Entry{manager, contextId, handleId, object});
        if (!draining_) {
            draining_ = true;
            schedule = true;
        }
    }
    if (!schedule)
        return;
    inFlight().enter(); // the delivery itself, left as its very last act
    auto notification = std::make_unique<WaitNotification_t>(&FingerprintMsg::postCallback);
    notification->manager = manager;
    notification->contextId = contextId;
    notification->handleId = handleId;
    auto holder = std::make_unique<std::shared_ptr<FingerprintMsgQueue>>(shared_from_this());
    notification->payload = holder.release(); // taken back by postCallback
    notification->payloadSize = sizeof(std::shared_ptr<FingerprintMsgQueue>);
    notification->arm(0);
    // From here the notification is its callback's, which deletes it.
    notification.release()->fire();
}

size_t FingerprintMsgQueue::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

bool FingerprintMsgQueue::waitAllDelivered(uint32_t timeout_ms) {
    return inFlight().wait_zero(timeout_ms);
}

void FingerprintMsgQueue::drain() {
    for (;;) {
        Entry e{};
        {
            std::lock_guard guard(mutex_);
            if (entries_.empty()) {
                draining_ = false;
                return;
            }
            e = entries_.front();
            entries_.pop_front();
        }
        // Printed before the context is locked; a notification that cannot be
        // printed is dropped.
        std::unique_ptr<Message_s> message =
            e.manager && e.contextId != 0
                ? FingerprintMsg::makeMessage(e.object, e.manager, e.handleId)
                : nullptr;
        if (message) {
            // Found, locked and found again by the recorded id: a context that
            // was closed, or now serves another connection, has another id
            // (or none), and a closed handle is not found; both drop it.
            e.manager->deliverEvent(e.contextId, e.handleId,
                                    [&message](Context_t* context, Handle_s*) {
                                        return context->OnMessage(message.get());
                                    });
        }
        message.reset();
        cJSON_Delete(e.object);
        inFlight().leave();
    }
}

// ---- notifier ---------------------------------------------------------------------------

FingerprintMsg::FingerprintMsg(Context_t* context, const char* rootPath,
                               std::shared_ptr<FingerprintMsgQueue> queue)
    : context_(context), rootPath_(rootPath ? rootPath : ""),
      number_(g_nextNumber.fetch_add(1, std::memory_order_relaxed) + 1), queue_(std::move(queue)) {
    unsigned char bits[kPreviewSecretBytes];
    if (platform::random_bytes(bits, sizeof bits)) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned char b : bits) {
            secret_ += digits[b >> 4];
            secret_ += digits[b & 0x0F];
        }
    }
    if (context_) {
        manager_ = context_->manager();
        contextId_ = context_->id();
        handleId_ = context_->currentHandleId();
    }
    if (!queue_)
        queue_ = std::make_shared<FingerprintMsgQueue>();
}

FingerprintMsg::~FingerprintMsg() = default;

void FingerprintMsg::setSink(Sink sink) {
    std::lock_guard guard(lock_);
    sink_ = std::move(sink);
}

std::string FingerprintMsg::previewFileName(int32_t kind, int32_t counter) const {
    const char* extension = extensionOf(kind);
    if (!extension || secret_.empty())
        return std::string();
    char name[kPreviewNameMax + 1];
    snprintf(name, sizeof name, "%" PRIu64 "_%d_%s.%s", number_, counter, secret_.c_str(),
             extension);
    return name;
}

void FingerprintMsg::addStatus(cJSON* object, bool alwaysMessage) {
    const Exec_Status_s copy = copyExecStatus(&status);
    cJSON_AddNumberToObject(object, "conCode", copy.comCode);
    cJSON_AddNumberToObject(object, "retCode", copy.retCode);
    if (alwaysMessage || copy.comCode != 0) {
        const std::string line(copy.message, strnlen(copy.message, sizeof copy.message));
        cJSON_AddStringToObject(object, "message", line.c_str());
    }
}

cJSON* FingerprintMsg::statusFirst(int32_t reqType, bool alwaysMessage, cJSON** notification) {
    cJSON* root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    addStatus(root, alwaysMessage);
    cJSON_AddNumberToObject(root, "msgType", kFpMsgTypeNotification);
    *notification = cJSON_AddObjectToObject(root, "notification");
    cJSON_AddNumberToObject(*notification, "reqType", reqType);
    return root;
}

void FingerprintMsg::sendDeviceInfo(const char* description) {
    std::lock_guard guard(lock_);
    cJSON* notification = nullptr;
    cJSON* root = statusFirst(NOTIFY_DEVICE_INFO, false, &notification);
    cJSON_AddStringToObject(notification, "description", description ? description : "");
    post(root);
}

bool FingerprintMsg::sendImage(int32_t kind, const uint8_t* pixels, int32_t width, int32_t height,
                               size_t size, int32_t counter) {
    std::lock_guard guard(lock_);
    const std::string name = previewFileName(kind, counter);
    char path[kPreviewPathMax + 1] = "";
    char src[kPreviewPathMax + 1] = "";
    bool written = false;
    if (name.empty()) {
        REPORT(&status, 2, kRetPreviewNotSaved, "failed to save fingerprint image");
    } else {
        const int pathLength = snprintf(path, sizeof path, "%stemp/%s", rootPath_, name.c_str());
        const int srcLength = snprintf(src, sizeof src, "/temp/%s", name.c_str());
        if (pathLength < 0 || static_cast<size_t>(pathLength) > kPreviewPathMax || srcLength < 0 ||
            static_cast<size_t>(srcLength) > kPreviewPathMax) {
            // A cut path would name another file: nothing is written.
            REPORT(&status, 2, kRetPreviewNotSaved, "failed to save fingerprint image");
        } else {
            written = writePreview(kind, path, pixels, width, height, size);
        }
    }

    cJSON* root = cJSON_CreateObject();
    if (!root)
        return written;
    cJSON* notification = cJSON_AddObjectToObject(root, "notification");
    cJSON_AddStringToObject(notification, "src", src);
    cJSON_AddStringToObject(notification, "filename", path);
    cJSON_AddNumberToObject(notification, "width", width);
    cJSON_AddNumberToObject(notification, "height", height);
    cJSON_AddNumberToObject(notification, "reqType", NOTIFY_FRAME_IMAGE);
    addStatus(root, false);
    cJSON_AddNumberToObject(root, "msgType", kFpMsgTypeNotification);
    post(root);
    return written;
}

bool FingerprintMsg::writePreview(int32_t kind, const char* path, const uint8_t* pixels,
                                  int32_t width, int32_t height, size_t size) {
    const std::string part = temporaryPath(path);
    // Made anew, so that it is owner-only whatever a file left there was.
    std::remove(part.c_str());
    if (kind == IMAGE_JPEG) {
        // The encoder reads width x height bytes: a shorter frame is refused.
        const bool fits = pixels && width > 0 && height > 0 &&
                          static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= size;
        jpegenc::encoder_params params;
        params.quality = kPreviewJpegQuality;
        params.subsampling = kPreviewJpegSubsampling;
        params.no_chroma_discrimination = false;
        params.two_passes = kPreviewJpegTwoPasses;
        if (fits &&
            jpegenc::write_jpeg_file(part.c_str(), width, height, 1, pixels, params,
                                     kPreviewFileMode) &&
            std::rename(part.c_str(), path) == 0)
            return true;
        std::remove(part.c_str());
        REPORT(&status, 2, kRetPreviewNotSaved, "failed to save fingerprint image");
        return false;
    }

    platform::FileStream file =
        platform::open_file_stream(part, platform::FileMode::Write, nullptr, kPreviewFileMode);
    if (!file) {
        const int error = errno;
        REPORT(&status, 2, kRetRawOpenFailed, "error on open file %s, error: %d", path, error);
        return false;
    }
    int error = 0;
    if (size > 0 && (!pixels || fwrite(pixels, 1, size, file.get()) != size))
        error = pixels ? errno : EINVAL;
    if (platform::close_file_stream(file) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(part.c_str(), path) != 0)
        error = errno;
    if (error != 0) {
        std::remove(part.c_str());
        REPORT(&status, 2, kRetRawWriteFailed, "error on write raw image to file %s, error: %d",
               path, error);
        return false;
    }
    return true;
}

void FingerprintMsg::sendFingerprint(const char* packedTemplate) {
    std::lock_guard guard(lock_);
    cJSON* notification = nullptr;
    cJSON* root = statusFirst(NOTIFY_RESULT, true, &notification);
    cJSON* fingerprint = cJSON_AddObjectToObject(notification, "fingerprint");
    cJSON_AddStringToObject(fingerprint, "codingType", kPackedCodingType);
    cJSON_AddStringToObject(fingerprint, "value", packedTemplate ? packedTemplate : "");
    post(root);
}

void FingerprintMsg::sendCompletion() {
    std::lock_guard guard(lock_);
    cJSON* notification = nullptr;
    post(statusFirst(NOTIFY_RESULT, true, &notification));
}

void FingerprintMsg::post(cJSON* object) {
    if (!object)
        return;
    std::lock_guard guard(lock_);
    // Each notification carries only what happened since the previous one.
    resetExecStatus(&status);
    if (sink_) {
        sink_(object);
        cJSON_Delete(object);
        return;
    }
    if (!manager_ || contextId_ == 0) {
        cJSON_Delete(object); // no connection to deliver to
        return;
    }
    queue_->push(manager_, contextId_, handleId_, object);
}

void FingerprintMsg::postCallback(WaitNotification_t* notification) {
    std::unique_ptr<WaitNotification_t> self(notification);
    std::unique_ptr<std::shared_ptr<FingerprintMsgQueue>> holder(
        static_cast<std::shared_ptr<FingerprintMsgQueue>*>(self->payload));
    self->payload = nullptr;
    if (holder) {
        std::shared_ptr<FingerprintMsgQueue> queue = std::move(*holder);
        holder.reset();
        queue->drain();
    }
    self.reset(); // ends once this callback has returned
    inFlight().leave();
}

std::unique_ptr<Message_s>
FingerprintMsg::makeMessage(const cJSON* object, Context_Manager_t* manager, uint64_t handleId) {
    char* text = object ? cJSON_Print(object) : nullptr;
    if (!text)
        return nullptr;
    const size_t length = strlen(text);
    auto message = std::make_unique<Message_s>();
    message->type_ = READ;
    message->ioResult_ = 0;
    message->owner_ = manager;
    message->handleId_ = handleId;
    // Not free, so that deleting it gives a heap buffer back.
    message->state_.store(MESSAGE_HANDLED, std::memory_order_release);
    // The text and its NUL: a data block holds at most 20479 characters.
    message->setBuffer(length + 1);
    memcpy(message->buffer_, text, length + 1);
    message->bytesTransferred_ = length;
    cJSON_free(text);
    return message;
}
