// The reply channel of one command request (its notifier) and the delivery of
// its notifications to the connection.
//
// The connection's context makes one notifier per command request and shares
// it with the command's start record (std::shared_ptr), so that the notifier
// lives until the command has ended, whatever the connection does meanwhile.
// The digitalization thread and the device layer report through it:
//   90 sendDeviceInfo   the reader's description, once the device is open
//   91 sendImage        one live frame, written as a preview file under
//                       <root>temp/ first
//   99 sendFingerprint  the end of a command with the packed template
//   99 sendCompletion   every other end of a command
// Each notification copies the codes and line of the notifier's status, which
// the device layer writes meanwhile, and each post resets it.
//
// Delivery. A notification is never written by the thread that builds it. It
// is put on the connection's FingerprintMsgQueue, tagged with the manager,
// context id and handle id recorded when the notifier was made; one thread-pool
// wait notification at a time drains the queue, feeding each notification,
// printed and NUL-terminated, as a READ event into the context's OnMessage
// under the context's lock. So notifications reach the connection in the order
// they were posted, and one whose connection has gone (or whose context now
// serves another connection) is dropped.
//
// Preview files are named "<number>_<counter>_<secret>.<ext>": number is a
// process-wide sequence number given to the notifier when it is made, counter
// the device's operation counter, and secret 96 random bits of the notifier
// (24 hex digits): only the session that receives the notification 91 knows
// the name, so no other page or user can guess its way to a fingerprint. Each
// file is written owner-only (mode 0600) under a temporary name in the same
// folder and renamed, so a reader never sees a half-written frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sources/common/Util.h"
#include "sources/fingerprint/VantrelBioDef.h"

struct cJSON;
struct Message_s;
class Context_t;
class Context_Manager_t;
class WaitNotification_t;

// The notifications of one connection on their way to it. The connection's
// context owns one (std::make_shared, for its whole life, across reuses) and
// hands it to every notifier it makes; the deliveries that are under way keep
// it alive on their own.
class FingerprintMsgQueue : public std::enable_shared_from_this<FingerprintMsgQueue> {
public:
    FingerprintMsgQueue() = default;
    ~FingerprintMsgQueue();
    FingerprintMsgQueue(const FingerprintMsgQueue&) = delete;
    FingerprintMsgQueue& operator=(const FingerprintMsgQueue&) = delete;

    // Appends one notification (the object becomes the queue's) for the
    // context with contextId on manager, whose connection is handleId, and
    // makes sure a delivery runs. The queue must be owned by a std::shared_ptr.
    void push(Context_Manager_t* manager, uint64_t contextId, uint64_t handleId, cJSON* object);

    // Notifications waiting in this queue.
    size_t size() const;

    // Waits until every notification pushed so far, on any queue of the
    // process, has been delivered or dropped, and no delivery code runs any
    // more. Call it after the last command has ended and before the context
    // manager is deleted. False on timeout.
    static bool waitAllDelivered(uint32_t timeout_ms);

    // Delivers or drops entries, in order, until the queue is empty; the work
    // of the delivery that push started (FingerprintMsg::postCallback).
    void drain();

private:
    struct Entry {
        Context_Manager_t* manager;
        uint64_t contextId;
        uint64_t handleId;
        cJSON* object;
    };

    mutable std::mutex mutex_; // over entries_ and draining_
    std::deque<Entry> entries_;
    bool draining_ = false; // a delivery is scheduled or running
};

class FingerprintMsg {
public:
    // Test seam: with a sink set, post hands each finished notification to it
    // (on the sending thread, under the notifier's lock, before the object is
    // freed) instead of delivering it. For tests that have no connection.
    using Sink = std::function<void(const cJSON* notification)>;

    // context: the connection's context (null: no connection; notifications
    // then go only to a sink). Its manager, id and current handle id are
    // recorded now. rootPath: the agent's root path ending in '/', not owned;
    // it must outlive the notifier. queue: the connection's queue (null: the
    // notifier makes one of its own).
    FingerprintMsg(Context_t* context, const char* rootPath,
                   std::shared_ptr<FingerprintMsgQueue> queue = nullptr);
    ~FingerprintMsg();
    FingerprintMsg(const FingerprintMsg&) = delete;
    FingerprintMsg& operator=(const FingerprintMsg&) = delete;

    // The record of the running command: the device layer writes its errors
    // and results here (through logEvent); every notification copies it and
    // every post resets it.
    Exec_Status_s status{};

    // 90 with the device description.
    void sendDeviceInfo(const char* description);
    // Writes the preview file of one frame (kind: Fingerprint_Image_e; pixels:
    // width x height grey bytes for JPEG, size bytes written as they are for
    // raw and bmp; counter: the device's operation counter), then sends 91.
    // A file that could not be written is reported into the status, and 91
    // goes out all the same, carrying the report. True when the file was
    // written.
    bool sendImage(int32_t kind, const uint8_t* pixels, int32_t width, int32_t height, size_t size,
                   int32_t counter);
    // 99 with "fingerprint" {"codingType": "Z", "value": packedTemplate}.
    void sendFingerprint(const char* packedTemplate);
    // 99 without a template.
    void sendCompletion();

    // Hands one notification over (the object becomes the notifier's), after
    // resetting the status: to the sink when one is set, else to the queue
    // for delivery. The sender does not wait for the delivery.
    void post(cJSON* object);

    // The wait notification's function, on a pool thread: drains the queue
    // that its payload names. Each notification is looked up by its recorded
    // context id, the context locked and looked up again, and, when it still
    // serves the recorded connection, fed to OnMessage as a READ message
    // (makeMessage) with the result applied by Context_t::evaluate.
    static void postCallback(WaitNotification_t* notification);
    // A stand-alone READ message for the handle on manager holding the
    // formatted print of the object and a NUL (in a data block up to
    // 20479 characters, else on the heap); its byte count is the text's
    // length. Null when the object cannot be printed.
    static std::unique_ptr<Message_s> makeMessage(const cJSON* object, Context_Manager_t* manager,
                                                  uint64_t handleId);

    void setSink(Sink sink);

    // The number of this notifier in its preview file names.
    uint64_t number() const { return number_; }
    // What was recorded when the notifier was made.
    Context_t* context() const { return context_; }
    Context_Manager_t* manager() const { return manager_; }
    uint64_t contextId() const { return contextId_; }
    uint64_t handleId() const { return handleId_; }
    const char* rootPath() const { return rootPath_; }
    const std::shared_ptr<FingerprintMsgQueue>& queue() const { return queue_; }

    // The preview file name of a frame, "<number>_<counter>_<secret>.<ext>"
    // for the kind (empty for an unknown kind, or when the system gave no
    // random bits for the secret).
    std::string previewFileName(int32_t kind, int32_t counter) const;

private:
    // Writes the file of sendImage and reports a failure into the status.
    bool writePreview(int32_t kind, const char* path, const uint8_t* pixels, int32_t width,
                      int32_t height, size_t size);
    // "conCode", "retCode" and, when wanted, "message" from a copy of the status.
    void addStatus(cJSON* object, bool alwaysMessage);
    // 90 and 99: the status, "msgType" and "notification" with its "reqType"
    // (*notification, for the members that follow). Null when out of memory.
    cJSON* statusFirst(int32_t reqType, bool alwaysMessage, cJSON** notification);

    Context_t* context_;
    const char* rootPath_;
    std::recursive_mutex lock_; // one notification built, written and posted at a time
    uint64_t number_;
    std::string secret_; // 24 hex digits; empty when no random bits came
    Context_Manager_t* manager_ = nullptr;
    uint64_t contextId_ = 0;
    uint64_t handleId_ = 0;
    std::shared_ptr<FingerprintMsgQueue> queue_;
    Sink sink_;
};
