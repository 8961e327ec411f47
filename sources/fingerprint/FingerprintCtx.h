// The fingerprint agent's connection context and its command road.
//
// Every connection accepted on the agent's port gets a FingerprintCtx. After
// the WebSocket upgrade each text frame arrives as one READ event holding one
// JSON object with "msgType": 0 a command request ("parameters"."command":
// "ENROLL", "CAPTURE", "VERIFY", "MATCH"), 3 a revision query (answered with the
// reader's description under "revision"."device"), anything else a
// notification that is written back to the peer unchanged. The agent's own
// notifications (90, 91, 99, built by FingerprintMsg) reach the peer that way:
// they are queued on the connection (FingerprintMsgQueue, in posting order) and
// fed into the context as READ events under its lock.
//
// A command runs on the digitalization thread, one at a time in the whole
// process: the requesting pool thread takes the process-wide device lock,
// starts the thread with a start record (EXECUTION_CONTROL_PARM) and waits,
// with a bound, for the thread's start signal; the thread runs the command on
// the process-wide Nitgen through the connection's notifier and gives the
// device lock back as its last act. The thread is joinable; the next requester
// (or the agent's stop) joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "sources/common/Util.h"
#include "sources/fingerprint/VantrelBioDef.h"
#include "zvn/context.h"

struct cJSON;
class ExecutionInfo;
class FingerprintMsg;
class FingerprintMsgQueue;
class IpcSemaphore;
class KRVParms;
class Nitgen;

// The start record of one command: made by the requesting pool thread and shared
// with the digitalization thread; it goes (with the parsed request and the
// requester's share of the notifier) when the later of the two lets it go.
struct EXECUTION_CONTROL_PARM {
    EXECUTION_CONTROL_PARM(Fingerprint_Command_e command, Nitgen* device, Exec_Status_s* status,
                           std::shared_ptr<FingerprintMsg> notifier, cJSON* parameters);
    ~EXECUTION_CONTROL_PARM();
    EXECUTION_CONTROL_PARM(const EXECUTION_CONTROL_PARM&) = delete;
    EXECUTION_CONTROL_PARM& operator=(const EXECUTION_CONTROL_PARM&) = delete;

    bool ready = false; // the start semaphore was created
    Fingerprint_Command_e command = COMMAND_ENROLL;
    Nitgen* device = nullptr;
    // The requesting connection's record; only the requester writes it.
    Exec_Status_s* status = nullptr;
    // Shared with the connection: the notifier lives until the command has ended,
    // whatever the connection does meanwhile (a new request, a close).
    std::shared_ptr<FingerprintMsg> notifier;
    // The request's "parameters" object, inside request (below).
    cJSON* parameters = nullptr;
    std::unique_ptr<IpcSemaphore> startSemaphore;
    std::unique_ptr<ExecutionInfo> executionInfo;

    // The parsed request, kept alive until the command has ended (the thread
    // reads "parameters"); freed with the record.
    cJSON* request = nullptr;

    // Start handshake (see startDigitalizationThread): 0 waiting, 1 the thread
    // has started and runs the command, 2 the requester gave up waiting, 3 the
    // thread could not signal its start. Changed by compare-and-swap only.
    std::atomic<int32_t> startState{0};
};

class FingerprintCtx : public Context_t {
public:
    // parms: the agent's parameters, those of its listener; not owned. Their
    // root_path names the folder of the preview files; null gives an empty root path.
    FingerprintCtx(Context_Manager_t* manager, KRVParms* parms);
    // The agent's listener (KRVContextManagerChild): the parameters are the
    // manager's own.
    template <class Manager, class = decltype(std::declval<Manager&>().parms)>
    explicit FingerprintCtx(Manager* manager) : FingerprintCtx(manager, manager->parms) {}
    ~FingerprintCtx() override;

    Context_Evaluate_e OnMessage(Message_s* message) override;
    uint8_t kind() const override { return 0; }
    // A reused context starts without a notifier.
    void OnAcquire(bool reused) override;

    Context_Evaluate_e OnAccept(Message_s* message);
    // A message of more than kSmallMessage bytes holds, while it is handled,
    // kCopiesHeld times its size (the frame, its text, its tree and the
    // answer, which may echo it); the messages of all connections together
    // hold at most kMaxHeldBytes so. A message beyond is answered
    // {"conCode": 2, "retCode": kBusyRetCode, "message"} unread.
    static constexpr uint64_t kSmallMessage = 64 * 1024;
    static constexpr uint64_t kCopiesHeld = 4;
    static constexpr uint64_t kMaxHeldBytes = 128ull * 1024 * 1024;
    static constexpr int kBusyRetCode = 7;
    // For tests: another bound.
    static void setMaxHeldBytes(uint64_t bytes);
    Context_Evaluate_e OnRead(Message_s* message);
    // object: the parsed request (taken over: kept for the command or freed).
    Context_Evaluate_e handleRequest(Message_s* message, cJSON* object);
    Context_Evaluate_e handleNotification(Message_s* message, cJSON* object);
    // request: the parsed request, taken over in every case (the start record
    // keeps it while the command runs).
    bool startCommand(cJSON* request, cJSON* parameters);

    Context_Evaluate_e replyFieldMissing(Message_s* message, const char* fieldName);
    void replyStatus(uint64_t handleId);
    // Prints object (formatted), writes it on the handle and frees it.
    Context_Evaluate_e writeJSON(uint64_t handleId, cJSON* object);

    Exec_Status_s* execStatus() { return &status_; }
    const std::shared_ptr<FingerprintMsg>& notifier() const { return notifier_; }
    const std::shared_ptr<FingerprintMsgQueue>& notificationQueue() const { return queue_; }

    // --- Process-wide command control -------------------------------------------
    // The agent's stop, before the context manager is stopped: refuses new
    // requests (error reply), waits for the running command (takes the device
    // lock, joins the thread, gives the lock back) and for the notifications
    // still queued to be delivered or dropped. False (and a report in status)
    // when the command or the deliveries did not end within timeoutMs: a command
    // may then still run, and the manager must not be deleted until a later call
    // has answered true.
    static bool stopCommands(Exec_Status_s* status, uint32_t timeoutMs);
    // Accepts requests again (the agent's start and resume).
    static void allowCommands();
    static bool commandsStopped();

private:
    Context_Evaluate_e handleRevision(Message_s* message, cJSON* object);

    // 1. the connection's current notifier, shared with the start record of a
    //    running command; replaced by each command request.
    std::shared_ptr<FingerprintMsg> notifier_;
    // 2. the agent's parameters, not owned.
    KRVParms* parms_;
    // 3. the result that a WRITE completion gives.
    Context_Evaluate_e writeState_ = EVALUATE_WAIT;
    // 4. the connection's own record; every reply is built from it.
    Exec_Status_s status_{};

    // The connection's notifications on their way to it, in posting order; kept
    // across reuses of the context and handed to every notifier it makes.
    std::shared_ptr<FingerprintMsgQueue> queue_;
};

// The digitalization thread (the device lock is taken by the first and given
// back by the thread, or by the first when no thread runs the command).
bool startDigitalizationThread(std::shared_ptr<EXECUTION_CONTROL_PARM> record);
void digitalizationThreadProc(std::shared_ptr<EXECUTION_CONTROL_PARM> record);
bool waitDigitalizationThread(Exec_Status_s* status);

// Hooks for the tests of the failure paths that a healthy system cannot reach.
namespace fingerprint_test {
// The next start record is not ready (as when its semaphore cannot be created).
void failNextStartRecord();
// The next digitalization thread cannot signal its start.
void failNextStartSignal();
// The next digitalization thread cannot be created: its start fails with the
// system error err (an errno value).
void failNextThreadStart(int err);
// Bound of the requester's wait for the start signal (default 10010 ms).
void setStartWaitMs(uint32_t ms);
} // namespace fingerprint_test
