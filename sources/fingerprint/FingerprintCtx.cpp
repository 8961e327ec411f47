/*
 * Serves the fingerprint agent's connections: it reads a JSON message, answers it at once or
 * starts a device command on its own thread, whose notifier sends the outcome later. A message
 * goes from OnMessage through OnRead to a handler chosen by its msgType. Process-wide state ties
 * the connections together: a device lock lets one command run at a time, and a stop flag turns
 * new ones away. The requester takes that lock and the command's thread gives it back, while a
 * shared start record keeps the request alive for both. For a shutdown, stopCommands must succeed
 * before the connections are freed; allowCommands opens the way again.
 */
#include "sources/fingerprint/FingerprintCtx.h"
#include "zvn/byte_bound.h"
#include "zvn/json_prescan.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/sync.h"
#include "sources/common/KRVParms.h"
#include "sources/fingerprint/FingerprintMsg.h"
#include "sources/fingerprint/nitgen/Nitgen.h"
#include "zvn/ExecutionInfo.h"
#include "zvn/IpcSemaphore.h"
#include "zvn/message.h"

namespace {

constexpr int32_t kWaitTimeout = static_cast<int32_t>(platform::kErrWaitTimeout);
constexpr uint32_t kStartWaitMsDefault = 10010;

// The lock that makes commands run one at a time in the whole process. A
// semaphore of count 1: the requester takes it, the digitalization thread
// gives it back.
platform::Semaphore& deviceLock() {
    // Never deleted, so a command thread that outlives main's static objects can still release it.
    static platform::Semaphore* lock = new platform::Semaphore(1, 1);
    return *lock;
}

// The last digitalization thread started; read and written only by holders of
// the device lock.
struct DigitalizationThread {
    // A joinable std::thread must be joined before it is assigned to or destroyed, or the process
    // terminates; waitDigitalizationThread does so before the next start. The latch beside it
    // allows a wait with a time limit, which join does not offer.
    std::thread thread;
    std::shared_ptr<platform::Latch> done; // raised as the thread's very last act
};

DigitalizationThread& lastThread() {
    // Left on the heap for good: destroying it at exit with a thread still joinable would
    // terminate the process.
    static DigitalizationThread* t = new DigitalizationThread();
    return *t;
}

// Read twice on the way of a request: when it arrives, and again once it holds the device lock.
std::atomic<bool> stopping{false};
// The three fail switches are set through fingerprint_test. Each is taken with exchange, so it
// spoils one start and clears itself; failThreadStart holds the error number to raise, 0 for none.
std::atomic<bool> failStartRecord{false};
std::atomic<bool> failStartSignal{false};
std::atomic<int> failThreadStart{0};
std::atomic<uint32_t> startWaitMs{kStartWaitMsDefault};

const char* messageTypeName(int32_t type) {
    switch (type) {
    case ACCEPT:
        return "ACCEPT";
    case CONNECT:
        return "CONNECT";
    case READ:
        return "READ";
    case WRITE:
        return "WRITE";
    default:
        return "UNKNOWN";
    }
}

// Clamps a 64-bit size to what the int parameters of the reports can hold: 3000000000 becomes
// 2147483647.
int rawSize(uint64_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

Nitgen* device() {
    return &Nitgen::instance();
}

// The revision's device query. It never waits for the device: while a command
// holds the device lock it answers the description that exists (none before
// the first successful open).
bool queryDeviceInfo(Exec_Status_s* status, std::string& info) {
    if (deviceLock().try_acquire()) {
        const char* text = device()->deviceInfo(status);
        // The text is copied while the lock is held, before another thread can start using the
        // device.
        if (text != nullptr)
            info = text;
        deviceLock().release();
        return text != nullptr;
    }
    info = device()->description();
    return !info.empty();
}

// The device lock is released inside digitalizationThreadProc, before the latch is raised. The
// next requester can therefore hold the lock while this thread is still finishing, which is why it
// waits for the latch and joins first.
void threadMain(std::shared_ptr<EXECUTION_CONTROL_PARM> record,
                std::shared_ptr<platform::Latch> done) {
    digitalizationThreadProc(std::move(record));
    done->signal();
}

} // namespace

// ---------------------------------------------------------------------------
// Start record

EXECUTION_CONTROL_PARM::EXECUTION_CONTROL_PARM(Fingerprint_Command_e command, Nitgen* device,
                                               Exec_Status_s* status,
                                               std::shared_ptr<FingerprintMsg> notifier,
                                               cJSON* parameters)
    : command(command), device(device), status(status), notifier(std::move(notifier)),
      parameters(parameters), startSemaphore(std::make_unique<IpcSemaphore>()),
      executionInfo(std::make_unique<ExecutionInfo>()) {
    // ready is false when the semaphore could not be made. The constructor does not throw for
    // that, so startCommand must test the flag before it starts a thread.
    ready = startSemaphore->createUnnamed(executionInfo.get(), 0);
    if (failStartRecord.exchange(false))
        ready = false;
}

EXECUTION_CONTROL_PARM::~EXECUTION_CONTROL_PARM() {
    // close reports into executionInfo, so the semaphore has to go before the execution info does.
    if (startSemaphore && startSemaphore->isOpen() && !startSemaphore->close(executionInfo.get()))
        executionInfo->add(false, "sources\\fingerprint\\FingerprintCtx", __LINE__, 3, 78986,
                           nullptr, 0, "error closing execution control parm semaphore");
    startSemaphore.reset();
    executionInfo.reset();
    // The record owns the whole request tree, and parameters points into it. It is freed with the
    // last share of the record, so the thread can read the parameters after the requester has
    // returned. A null request is accepted.
    cJSON_Delete(request);
}

// ---------------------------------------------------------------------------
// Context

FingerprintCtx::FingerprintCtx(Context_Manager_t* manager, KRVParms* parms)
    : Context_t(manager), parms_(parms), queue_(std::make_shared<FingerprintMsgQueue>()) {}

FingerprintCtx::~FingerprintCtx() {
    // Gives up only this context's share; a command still running holds another through its
    // record.
    notifier_.reset();
}

// A context can serve one connection after another. The old notifier and a write error remembered
// from the previous connection must not reach the new one.
void FingerprintCtx::OnAcquire(bool reused) {
    notifier_.reset();
    writeState_ = EVALUATE_WAIT;
    Context_t::OnAcquire(reused);
}

// Sends each message to its handler and returns what is to happen to the connection. The status is
// cleared first, because replies are built from it and an error left by an earlier message would
// be sent again.
Context_Evaluate_e FingerprintCtx::OnMessage(Message_s* message) {
    resetExecStatus(&status_);
    Context_Evaluate_e result;
    if (message->ioResult_ != 0) {
        logEvent(&status_, __FILE__, __LINE__, 3, message->ioResult_, nullptr, 0,
                 "IO error, message type: %s, size: %llu", messageTypeName(message->type_),
                 static_cast<unsigned long long>(message->bytesTransferred_));
        result = EVALUATE_ERROR;
    } else {
        switch (message->type_) {
        case ACCEPT:
            result = OnAccept(message);
            break;
        case READ:
            result = OnRead(message);
            break;
        case WRITE:
            // A finished write normally leaves the connection waiting; it returns an error if
            // handleNotification has noted a failed write since the last read.
            result = writeState_;
            break;
        default:
            logEvent(&status_, __FILE__, __LINE__, 3, 0, nullptr, 0, "Unknown message type (%d)",
                     static_cast<int>(message->type_));
            result = EVALUATE_ERROR;
            break;
        }
    }
    // A running command keeps its own share of the notifier.
    if (result != EVALUATE_WAIT)
        notifier_.reset();
    return result;
}

Context_Evaluate_e FingerprintCtx::OnAccept(Message_s* message) {
    int rc = read(message->handleId_, kFingerprintReadSize);
    if (rc == 0)
        return EVALUATE_WAIT;
    logEvent(&status_, __FILE__, __LINE__, 3, rc, nullptr, 0, "HandleRead error: %d", rc);
    return EVALUATE_ERROR;
}

namespace {

// What the large messages being handled hold.
ZVN_Byte_Bound& heldMessages() {
    // One bound for the whole process, shared by the connections, so many large messages at once
    // count together.
    static auto* held = new ZVN_Byte_Bound(FingerprintCtx::kMaxHeldBytes);
    return *held;
}

} // namespace

void FingerprintCtx::setMaxHeldBytes(uint64_t bytes) {
    heldMessages().setBound(bytes);
}

// Checks a message in order of cost: its size against the shared bound, then a scan of the text,
// then the full parse. A refused message gets a status reply and the connection stays open; only a
// read without data closes it.
Context_Evaluate_e FingerprintCtx::OnRead(Message_s* message) {
    const uint64_t size = message->bytesTransferred_;
    if (size == 0 || message->buffer_ == nullptr)
        return EVALUATE_CLOSE;
    writeState_ = EVALUATE_WAIT;

    // A small message is always taken.
    ZVN_Byte_Room room(heldMessages(), size > kSmallMessage ? kCopiesHeld * size : 0);
    if (!room.taken()) {
        logEvent(&status_, __FILE__, __LINE__, 2, kBusyRetCode, nullptr, 0,
                 "the message is refused, the agent holds too many large messages now; send it "
                 "again later, message size: %d",
                 rawSize(size));
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }

    // A NUL-terminated copy: the received bytes are not terminated, and the
    // parser's error position is printed as a text.
    const std::string text(message->buffer_, static_cast<size_t>(size));
    // Bound what the parser builds before it builds it.
    ZVN_JSON_Prescan_s scan;
    if (!zvn_json_prescan(text.data(), text.size(), &scan)) {
        logEvent(&status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "JSON - error, the message is refused: %s, message size: %d",
                 zvn_json_prescan_text(scan.result), rawSize(size));
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }
    const char* end = nullptr;
    // With the last argument false, cJSON accepts text behind the first complete JSON value. On
    // failure, end points to where parsing stopped.
    cJSON* object = cJSON_ParseWithLengthOpts(text.c_str(), text.size(), &end, false);
    if (object == nullptr) {
        // The position is printed as a string, so it is used only if it lies inside the copy or on
        // its final NUL.
        const char* at =
            end != nullptr && end >= text.c_str() && end <= text.c_str() + text.size() ? end : "";
        logEvent(&status_, __FILE__, __LINE__, 1, -1, text.data(), rawSize(size),
                 "JSON - error, the the string doesn't contains a valid JSON object, cJSON error: "
                 "'%s', message size: %d",
                 at, rawSize(size));
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }

    // This lookup ignores case, so "MSGTYPE" is found too. A top-level value without named
    // members, such as an array, ends up as a missing field.
    cJSON* msgType = cJSON_GetObjectItem(object, "msgType");
    if (msgType == nullptr) {
        cJSON_Delete(object);
        return replyFieldMissing(message, "msgType");
    }
    if (!cJSON_IsNumber(msgType)) {
        cJSON_Delete(object);
        logEvent(&status_, __FILE__, __LINE__, 1, -1, text.data(), rawSize(size),
                 "Invalid parameters, the msgType isn't numeric");
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }
    // From here the chosen handler owns object and must free it or hand it on. valueint drops a
    // fraction, so 1.7 counts as 1, and any number that is neither a revision nor a request is
    // handled as a notification.
    switch (msgType->valueint) {
    case kFpMsgTypeRevision:
        return handleRevision(message, object);
    case kFpMsgTypeRequest:
        return handleRequest(message, object);
    default:
        return handleNotification(message, object);
    }
}

// Answers with the received object itself, extended by the device information and the status
// fields, so the sender's other fields come back unchanged.
Context_Evaluate_e FingerprintCtx::handleRevision(Message_s* message, cJSON* object) {
    cJSON* revision = cJSON_GetObjectItem(object, "revision");
    // A "revision" that is not an object could not carry "device".
    if (revision == nullptr || !cJSON_IsObject(revision)) {
        cJSON_Delete(object);
        return replyFieldMissing(message, "revision");
    }
    cJSON* deviceItem = cJSON_AddObjectToObject(revision, "device");
    std::string info;
    if (queryDeviceInfo(&status_, info) && deviceItem != nullptr)
        cJSON_AddStringToObject(deviceItem, "info", info.c_str());
    // Taken after the device query, so that an error reported by the query reaches the reply.
    const Exec_Status_s status = copyExecStatus(&status_);
    cJSON_AddNumberToObject(object, "conCode", status.comCode);
    cJSON_AddNumberToObject(object, "retCode", status.retCode);
    // Added only when there is a text, unlike in replyStatus, where the field is present even if
    // empty.
    if (status.length != 0)
        cJSON_AddStringToObject(object, "message", status.message);
    return writeJSON(message->handleId_, object);
}

// Validates the request and starts its command. A successful start sends no reply from here: the
// command's thread answers through the notifier. Each refusal is logged first, because replyStatus
// builds its answer from the status.
Context_Evaluate_e FingerprintCtx::handleRequest(Message_s* message, cJSON* object) {
    cJSON* parameters = cJSON_GetObjectItem(object, "parameters");
    if (parameters == nullptr) {
        cJSON_Delete(object);
        return replyFieldMissing(message, "parameters");
    }
    cJSON* reqType = cJSON_GetObjectItem(parameters, "reqType");
    if (reqType == nullptr) {
        cJSON_Delete(object);
        return replyFieldMissing(message, "reqType");
    }
    // A cheap early refusal. It does not replace the check in startDigitalizationThread, since a
    // stop can begin while the request waits for the device.
    if (commandsStopped()) {
        cJSON_Delete(object);
        logEvent(&status_, __FILE__, __LINE__, 3, -1, nullptr, 0,
                 "the agent is stopping, no command is accepted");
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }

    // The previous notifier lives on with a command that still uses it.
    notifier_ = std::make_shared<FingerprintMsg>(
        this, parms_ != nullptr ? parms_->rootPath.c_str() : "", queue_);

    // The sender always gives 0; any number is taken as a request, anything
    // else is refused.
    if (!cJSON_IsNumber(reqType)) {
        logEvent(&status_, __FILE__, __LINE__, 1, -1, message->buffer_,
                 rawSize(message->bytesTransferred_),
                 "Invalid parameters, the reqType isn't numeric");
        cJSON_Delete(object);
        replyStatus(message->handleId_);
        return EVALUATE_WAIT;
    }
    // startCommand takes over object whether it succeeds or not, so it must not be touched
    // afterwards.
    if (!startCommand(object, parameters))
        replyStatus(message->handleId_);
    return EVALUATE_WAIT;
}

// Finds the command by name and packs the request into a start record. The request is deleted here
// until the record exists; after that the record frees it, also on the early return. parameters is
// part of request and needs no freeing of its own.
bool FingerprintCtx::startCommand(cJSON* request, cJSON* parameters) {
    cJSON* command = cJSON_GetObjectItem(parameters, "command");
    if (command == nullptr) {
        cJSON_Delete(request);
        logEvent(&status_, __FILE__, __LINE__, 1, -1, nullptr, 0, "the command is missing");
        return false;
    }
    int which = -1;
    if (cJSON_IsString(command) && command->valuestring != nullptr) {
        // The index found is cast to Fingerprint_Command_e below, so the name table must keep the
        // enum's order. The comparison is exact, case included.
        for (size_t i = 0; i < kFingerprintCommandCount; ++i)
            if (std::strcmp(command->valuestring, kFingerprintCommandNames[i]) == 0)
                which = static_cast<int>(i);
    }
    if (which < 0) {
        // A command that is not a text is shown as the JSON value it is.
        std::string shown;
        if (cJSON_IsString(command) && command->valuestring != nullptr) {
            shown = command->valuestring;
        } else if (char* printed = cJSON_PrintUnformatted(command)) {
            // Copied into shown because the printed text must be freed with cJSON_free; a numeric
            // command 5 is reported as '5'.
            shown = printed;
            cJSON_free(printed);
        }
        // Freed only after the name was copied: command belongs to the request.
        cJSON_Delete(request);
        logEvent(&status_, __FILE__, __LINE__, 1, -1, nullptr, 0, "unknown command: '%s'",
                 shown.c_str());
        return false;
    }

    auto record = std::make_shared<EXECUTION_CONTROL_PARM>(
        static_cast<Fingerprint_Command_e>(which), device(), &status_, notifier_, parameters);
    // Set directly after construction, so that each later way out frees the request through the
    // record.
    record->request = request;
    if (!record->ready) {
        // The reason comes from the execution info when it has a code; -1 stands in otherwise, so
        // the reply never carries 0 for a failed start.
        logEvent(&status_, __FILE__, __LINE__, 2,
                 record->executionInfo->retCode != 0 ? record->executionInfo->retCode : -1, nullptr,
                 0,
                 "the command was not started, its start control semaphore could not be "
                 "created");
        return false;
    }
    return startDigitalizationThread(std::move(record));
}

Context_Evaluate_e FingerprintCtx::handleNotification(Message_s* message, cJSON* object) {
    cJSON* notification = cJSON_GetObjectItem(object, "notification");
    // Without a notification, reqType stays null too, so one branch reports both missing fields
    // and names the outer one first.
    cJSON* reqType =
        notification != nullptr ? cJSON_GetObjectItem(notification, "reqType") : nullptr;
    const int dataSize = rawSize(message->bytesTransferred_);
    if (reqType == nullptr) {
        logEvent(&status_, __FILE__, __LINE__, 1, -1, message->buffer_, dataSize,
                 "JSON - The field %s is missing",
                 notification == nullptr ? "notification" : "reqType");
    } else if (!cJSON_IsNumber(reqType)) {
        logEvent(&status_, __FILE__, __LINE__, 1, -1, message->buffer_, dataSize,
                 "Invalid parameters, the reqType isn't numeric");
    }
    cJSON_Delete(object);
    if (reqType == nullptr || !cJSON_IsNumber(reqType)) {
        replyStatus(message->handleId_);
        writeState_ = EVALUATE_WAIT;
        return EVALUATE_WAIT;
    }
    // The bytes go back exactly as received; the parsed object served only for the checks.
    int rc = write(message->handleId_, message->buffer_, message->bytesTransferred_);
    if (rc != 0) {
        logEvent(&status_, __FILE__, __LINE__, 3, rc, nullptr, 0, "HandleWrite error: %d", rc);
        // The failure is not returned here but kept: OnMessage returns it with the next write that
        // completes, unless another read resets it first.
        writeState_ = EVALUATE_ERROR;
    }
    return EVALUATE_WAIT;
}

// The callers delete the parsed object before this call, so the report uses the raw message, and
// fieldName must not point into that object.
Context_Evaluate_e FingerprintCtx::replyFieldMissing(Message_s* message, const char* fieldName) {
    logEvent(&status_, __FILE__, __LINE__, 1, -1, message->buffer_,
             rawSize(message->bytesTransferred_), "JSON - The field %s is missing", fieldName);
    replyStatus(message->handleId_);
    return EVALUATE_WAIT;
}

// Sends the current status as JSON, so the error has to be logged before the call. If no JSON
// object can be allocated, no reply is sent.
void FingerprintCtx::replyStatus(uint64_t handleId) {
    const Exec_Status_s status = copyExecStatus(&status_);
    cJSON* reply = cJSON_CreateObject();
    if (reply == nullptr)
        return;
    cJSON_AddNumberToObject(reply, "conCode", status.comCode);
    cJSON_AddNumberToObject(reply, "retCode", status.retCode);
    cJSON_AddStringToObject(reply, "message", status.length != 0 ? status.message : "");
    writeJSON(handleId, reply);
}

// Takes over object and frees it on each path, even when printing or writing fails; callers must
// not use it again.
Context_Evaluate_e FingerprintCtx::writeJSON(uint64_t handleId, cJSON* object) {
    char* text = cJSON_Print(object);
    cJSON_Delete(object);
    if (text == nullptr) {
        constexpr int kNoMemory = static_cast<int>(platform::kErrNotEnoughMemory);
        logEvent(&status_, __FILE__, __LINE__, 2, kNoMemory, nullptr, 0, "HandleWrite error: %d",
                 kNoMemory);
        return EVALUATE_ERROR;
    }
    int rc = write(handleId, text, std::strlen(text));
    // Freed as soon as write returns, so write must be finished with the pointer by then.
    cJSON_free(text);
    if (rc != 0) {
        logEvent(&status_, __FILE__, __LINE__, 3, rc, nullptr, 0, "HandleWrite error: %d", rc);
        return EVALUATE_ERROR;
    }
    return EVALUATE_WAIT;
}

// ---------------------------------------------------------------------------
// Process-wide command control

bool FingerprintCtx::stopCommands(Exec_Status_s* status, uint32_t timeoutMs) {
    // Set before waiting for the lock: a request already queued for the device then sees the flag
    // when its turn comes, and gives the lock back instead of starting a command.
    stopping.store(true);
    // Getting the lock proves that no command is running. On a timeout the flag stays set, so new
    // commands remain refused.
    if (deviceLock().acquire(timeoutMs) != platform::WaitResult::Acquired) {
        logEvent(status, __FILE__, __LINE__, 2, kWaitTimeout, nullptr, 0,
                 "the running fingerprint command did not end in time");
        return false;
    }
    // A status of its own, because waitDigitalizationThread judges by the status code, and an
    // older error in the caller's status would look like a failed wait.
    Exec_Status_s waited{};
    bool ok = waitDigitalizationThread(&waited);
    deviceLock().release();
    if (!ok)
        *status = copyExecStatus(&waited);
    // A finished command may still have notifications waiting for delivery. This wait has a time
    // limit of its own: with 15000 ms, the lock and the delivery may take 15 s each, besides the
    // wait for the thread.
    if (!FingerprintMsgQueue::waitAllDelivered(timeoutMs)) {
        logEvent(status, __FILE__, __LINE__, 2, kWaitTimeout, nullptr, 0,
                 "the fingerprint notifications were not delivered in time");
        ok = false;
    }
    return ok;
}

void FingerprintCtx::allowCommands() {
    // The flag also stays set after a successful stop, so a restarted server has to call this
    // before it accepts connections.
    stopping.store(false);
}

bool FingerprintCtx::commandsStopped() {
    return stopping.load();
}

// ---------------------------------------------------------------------------
// Digitalization thread

bool startDigitalizationThread(std::shared_ptr<EXECUTION_CONTROL_PARM> record) {
    Exec_Status_s* status = record->status;
    deviceLock().acquire(platform::kInfinite);
    // The agent began to stop while this request waited for the device.
    if (FingerprintCtx::commandsStopped()) {
        deviceLock().release();
        logEvent(status, __FILE__, __LINE__, 3, -1, nullptr, 0,
                 "the agent is stopping, no command is accepted");
        return false;
    }
    if (!waitDigitalizationThread(status)) {
        deviceLock().release();
        return false;
    }

    auto done = std::make_shared<platform::Latch>();
    try {
        // The forced failure is thrown like a real one, so it takes the same path through the
        // catch block.
        if (const int err = failThreadStart.exchange(0))
            throw std::system_error(err, std::generic_category());
        lastThread().thread = std::thread(threadMain, record, done);
        lastThread().done = done;
    } catch (const std::system_error& e) {
        deviceLock().release();
        const uint32_t error =
            platform::to_windows_error(e.code().value(), platform::ErrorSite::Thread);
        logEvent(status, __FILE__, __LINE__, 2, static_cast<int>(error), nullptr, 0,
                 "error on create digitalization thread");
        return false;
    }

    // From here the thread gives the device lock back, whatever happens.
    int rc = record->startSemaphore->lock(record->executionInfo.get(), startWaitMs.load());
    if (rc == 0)
        return true;
    // startState settles who decides after a failed wait: 0 open, 1 the thread runs the command, 2
    // the requester gave up, 3 the thread could not signal. The first to change it from 0 wins,
    // and the loser's exchange puts the winner's value into state. If the wait ends after 10010 ms
    // just as the thread sets 1, the exchange fails, state reads 1 and the command counts as
    // started.
    int32_t state = 0;
    if (record->startState.compare_exchange_strong(state, 2)) {
        // The thread had not started: it will not run the command.
        logEvent(status, __FILE__, __LINE__, 2, kRetStartLockFailed, nullptr, 0,
                 "error locking start control thread lock");
        return false;
    }
    if (state == 1)
        return true; // it started just now
    logEvent(status, __FILE__, __LINE__, 2, kRetStartUnlockFailed, nullptr, 0,
             "execution thread, error unlocking thread control semaphore");
    return false;
}

// Runs one command on its own thread. It signals the requester, claims the start through
// startState, and only then touches the device. Each way out drops the record first and releases
// the device lock last.
void digitalizationThreadProc(std::shared_ptr<EXECUTION_CONTROL_PARM> record) {
    // The requester may be inside its wait with the record's execution info:
    // this side reports into one of its own.
    bool signalled;
    {
        ExecutionInfo info;
        // A forced failure skips the unlock altogether, so the requester really waits until its
        // time runs out.
        signalled = !failStartSignal.exchange(false) && record->startSemaphore->unlock(&info);
    }
    int32_t state = 0;
    if (!signalled) {
        // The requester learns of it when its wait ends.
        record->startState.compare_exchange_strong(state, 3);
        record.reset();
        deviceLock().release();
        return;
    }
    if (!record->startState.compare_exchange_strong(state, 1)) {
        // The requester gave up and answered with an error: the command does not run.
        record.reset();
        deviceLock().release();
        return;
    }

    // Borrowed from the record; neither pointer may be used after the reset below.
    FingerprintMsg* notifier = record->notifier.get();
    Nitgen* nitgen = record->device;
    // From here the command reports into the notifier's status. The requester's status belongs to
    // the context, which clears it with the next message it handles.
    resetExecStatus(&notifier->status);
    switch (record->command) {
    case COMMAND_ENROLL:
    case COMMAND_CAPTURE:
        // Enroll and capture share one path: a captured fingerprint is sent packed, a failure ends
        // with a completion message. Verify and match send a completion whatever their outcome.
        if (nitgen->captureFingerprint(notifier))
            notifier->sendFingerprint(nitgen->packedFingerprint());
        else
            notifier->sendCompletion();
        break;
    case COMMAND_VERIFY:
        nitgen->verify(notifier, record->parameters);
        notifier->sendCompletion();
        break;
    case COMMAND_MATCH:
        nitgen->match(notifier, record->parameters);
        notifier->sendCompletion();
        break;
    }
    // The share goes while the lock is still held. Once the lock is free, stopCommands can proceed
    // and the server may be taken down, so this thread must no longer hold on to the notifier or
    // the request.
    record.reset();
    deviceLock().release();
}

// Reaps the previous command's thread; the caller must hold the device lock. With no thread to
// join it succeeds at once, without looking at the status.
bool waitDigitalizationThread(Exec_Status_s* status) {
    DigitalizationThread& last = lastThread();
    if (!last.thread.joinable())
        return true;
    if (last.done->wait(kDigitalizationWaitMs)) {
        // The latch is raised at the very end of the thread, so this join has almost nothing left
        // to wait for. After a timeout the thread stays joinable and the latch is kept for the
        // next try.
        last.thread.join();
        last.done.reset();
    } else {
        // Nothing is killed: the thread ends within the library's own
        // timeouts, and the next requester waits for it again.
        logEvent(status, __FILE__, __LINE__, 2, kWaitTimeout, nullptr, 0,
                 "fail on wait digitalization thread");
    }
    // The result is read from the status, so the caller must pass a clear one: an error already in
    // it would count as a failed wait.
    return status->comCode == 0;
}

namespace fingerprint_test {
// Makes the next start record report that it is not ready, even though its semaphore was created.
void failNextStartRecord() {
    failStartRecord.store(true);
}
// Makes the next thread behave as if it could not signal its start, which leads to state 3.
void failNextStartSignal() {
    failStartSignal.store(true);
}
// err is an errno value, since it is thrown in the generic category; 0 cancels a pending failure.
void failNextThreadStart(int err) {
    failThreadStart.store(err);
}
// Unlike the one-shot switches above, this stays in force until it is set again.
void setStartWaitMs(uint32_t ms) {
    startWaitMs.store(ms);
}
} // namespace fingerprint_test
