/*
 * Connects a session to its application server and carries bytes and results both ways.
 * connectServer takes a context from the pool, registers its id in the session and starts the
 * connect; each later completion enters OnMessage, which looks the session up by id and hands the
 * result to one of its dispatch methods. Session and context hold no pointers to each other, only
 * ids, so either may end first. The id, the connected flag and the outbox share serverLock_, and
 * every change made on behalf of a context first compares ids, so a late event cannot disturb a
 * newer connection.
 */
#include "Wendle_html_server/wdhc_context_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvn/ExecutionInfo.h"
#include "zvn/handle.h"
#include "zvn/logical_protocols.h"
#include "zvn/trace_log.h"

namespace {

const char* const kSource = "Wendle_html_server\\wdhc_context_json";

// The type is an index into the table, with a range check that also covers negative values: 3
// gives "READ", while 7 or -1 gives "NULL".
const char* messageTypeName(int32_t type) {
    static const char* const names[] = {"NULL", "ACCEPT", "CONNECT", "READ", "WRITE"};
    return type >= 0 && type < 5 ? names[type] : "NULL";
}

void printErrorAt(int line, const char* text) {
    zvn_print_error(0, kSource, line, text);
}

// A macro, because __LINE__ has to expand where the message is raised; inside printErrorAt it
// would give the same line for every error.
#define printError(text) printErrorAt(__LINE__, text)

} // namespace

// ------------------------------------------------------------------ WDHS_Session_JSON

WDHS_Session_JSON::WDHS_Session_JSON(Context_Manager_t* manager, Session_Manager_t* sessionManager,
                                     uint64_t ownerId, const char* name, const char* host, int port,
                                     HTTP_Status_t* status)
    : JSON_Session(manager, sessionManager, ownerId, name, status), host_(host), port_(port) {}

// The close request captures nothing of the session, so it can run after this object is gone.
WDHS_Session_JSON::~WDHS_Session_JSON() {
    closeServer();
}

// The qualified call passes over JSON_Session in the class chain. The server connection is not
// touched here; the destructor ends it.
bool WDHS_Session_JSON::close(bool force) {
    return Session_t::close(force);
}

// True from the moment connectServer registers the context, so a connection still being set up
// counts as well.
bool WDHS_Session_JSON::hasServer() {
    std::lock_guard<std::mutex> guard(serverLock_);
    return serverContextId_ != 0;
}

uint64_t WDHS_Session_JSON::serverContextId() {
    std::lock_guard<std::mutex> guard(serverLock_);
    return serverContextId_;
}

// Zero stands for no connection, so it is refused explicitly; otherwise it would match a session
// that has none.
bool WDHS_Session_JSON::isServerContext(uint64_t contextId) {
    std::lock_guard<std::mutex> guard(serverLock_);
    return contextId != 0 && serverContextId_ == contextId;
}

void WDHS_Session_JSON::setServerConnected(uint64_t contextId) {
    std::lock_guard<std::mutex> guard(serverLock_);
    if (serverContextId_ == contextId)
        serverConnected_ = true;
}

// Hands out one queued buffer per call, oldest first, and only to the registered context once it
// is connected. The lock is released before the caller writes, so other threads can go on queueing
// during the write.
bool WDHS_Session_JSON::takeOutgoing(uint64_t contextId, std::string& bytes) {
    std::lock_guard<std::mutex> guard(serverLock_);
    if (serverContextId_ != contextId || !serverConnected_ || outbox_.empty())
        return false;
    bytes = std::move(outbox_.front());
    outbox_.pop_front();
    return true;
}

// Does nothing for an id that is no longer registered, so it may be called twice for one ending.
// If context 7 was replaced by context 9, a late forgetServer(7) leaves 9 and its outbox alone.
// Bytes not yet taken from the outbox are dropped.
void WDHS_Session_JSON::forgetServer(uint64_t contextId) {
    std::lock_guard<std::mutex> guard(serverLock_);
    if (serverContextId_ != contextId)
        return;
    serverContextId_ = 0;
    serverConnected_ = false;
    outbox_.clear();
}

void WDHS_Session_JSON::connectFailed(const char* text) {
    printError(text);
    OnServerConnectFailed(text, std::strlen(text));
}

// Returns EVALUATE_WAIT once the connect is under way, and its outcome then arrives as a CONNECT
// message. A failure before that is reported through OnServerConnectFailed, not
// OnServerConnectError. The busy lock held by the caller keeps the check for an existing
// connection and the later registration together.
Context_Evaluate_e WDHS_Session_JSON::connectServer() {
    if (hasServer()) {
        connectFailed("error, there is an active connection to application server, close it "
                      "before connect");
        return EVALUATE_ERROR;
    }
    Context_t* context = contextManager_ ? contextManager_->acquireContext(nullptr, 'C') : nullptr;
    // The kind is checked before the static_cast below, which is valid only for a
    // WDHC_Context_JSON. A context of another kind is closed so that it is not kept.
    if (context == nullptr || context->kind() != 'C') {
        if (context)
            context->close();
        connectFailed("application server socket creation error");
        return EVALUATE_ERROR;
    }
    auto* server = static_cast<WDHC_Context_JSON*>(context);
    server->setStatus(CONTEXT_IDLE);
    server->setSessionId(id());
    // Only the pointer is passed on, so the host text must stay valid until the connect has used
    // it.
    server->setHost(host_);
    server->setPort(port_);
    const uint64_t contextId = server->id();
    {
        // The id is registered before the connect starts, because the completion can run on
        // another thread at once and OnMessage ends a connection whose id the session does not
        // hold. The outbox is emptied so that the new connection starts with no bytes from an
        // earlier one.
        std::lock_guard<std::mutex> guard(serverLock_);
        serverContextId_ = contextId;
        serverConnected_ = false;
        outbox_.clear();
    }
    // Nothing of this context is touched once its connect has been started:
    // from then on its events own it.
    Context_Evaluate_e result = server->connect();
    if (result != EVALUATE_WAIT) {
        // The text is copied out first, since the context may be reused after its close and
        // OnAcquire clears the error area.
        std::string text(server->errorText(), server->errorLength());
        // The connection is forgotten before the callback runs, so OnServerConnectFailed already
        // finds the session without a server.
        forgetServer(contextId);
        // The context goes back to its pool: it serves nobody else meanwhile.
        server->close();
        OnServerConnectFailed(text.c_str(), text.size());
    }
    return result;
}

// Success means the bytes are queued, not that they were sent; the result of the write comes later
// through OnServerWriteDone or OnServerWriteError.
Context_Evaluate_e WDHS_Session_JSON::writeServer(const char* data, size_t size) {
    uint64_t contextId = 0;
    bool connected = false;
    {
        // The flag is read and the bytes are queued under one lock, so no write is stranded. If
        // the flag is still false, the bytes are in the outbox before setServerConnected can run,
        // and the flush after CONNECT finds them; if it is true, the event below flushes them.
        std::lock_guard<std::mutex> guard(serverLock_);
        if (serverContextId_ == 0)
            return EVALUATE_ERROR;
        contextId = serverContextId_;
        connected = serverConnected_;
        outbox_.push_back(std::string(data, size));
    }
    if (!connected)
        return EVALUATE_WAIT; // written after the CONNECT
    uint32_t error = 0;
    if (contextManager_->submitEvent(
            contextId, 0,
            [](Context_t* c, Handle_s*) {
                // The kind is checked again when the event runs, as the cast depends on it.
                return c->kind() == 'C' ? static_cast<WDHC_Context_JSON*>(c)->flushWrites()
                                        : EVALUATE_WAIT;
            },
            &error))
        return EVALUATE_WAIT;
    char text[256];
    std::snprintf(text, sizeof text, "error on write request to application server, status: %d",
                  static_cast<int>(error));
    printError(text);
    OnServerWriteError(data, size, text, std::strlen(text));
    return EVALUATE_ERROR;
}

// Asks for a read on the connection's own events. EVALUATE_WAIT only says that the request was
// queued; data, or a failure to start the read, reaches the session through its dispatch methods.
Context_Evaluate_e WDHS_Session_JSON::readServer(uint64_t size) {
    const uint64_t contextId = serverContextId();
    if (contextId == 0)
        return EVALUATE_ERROR;
    // The id is captured instead of this, because the session may have ended by the time the event
    // runs. The lookup below then returns null and nothing is reported; otherwise the shared
    // pointer keeps the session alive during the callback.
    const uint64_t sessionId = id();
    bool queued =
        contextManager_->submitEvent(contextId, 0, [size, sessionId](Context_t* c, Handle_s*) {
            if (c->kind() != 'C')
                return EVALUATE_WAIT;
            auto* server = static_cast<WDHC_Context_JSON*>(c);
            Context_Evaluate_e result = server->read(size);
            if (result != EVALUATE_WAIT) {
                auto* sessions = server->sessionManager();
                auto session = sessions ? std::dynamic_pointer_cast<WDHS_Session_JSON>(
                                              sessions->findSession(sessionId))
                                        : nullptr;
                if (session) {
                    session->dispatchServerReadError(c->id(), server->errorText(),
                                                     server->errorLength());
                    session->forgetServer(c->id());
                }
            }
            return result;
        });
    return queued ? EVALUATE_WAIT : EVALUATE_ERROR;
}

// Takes the id out under the lock and submits the close after releasing it. A second call finds
// zero and submits nothing. Completions that arrive in between no longer match the session, so
// OnMessage ends the connection without calling back.
void WDHS_Session_JSON::closeServer() {
    uint64_t contextId = 0;
    {
        std::lock_guard<std::mutex> guard(serverLock_);
        contextId = serverContextId_;
        serverContextId_ = 0;
        serverConnected_ = false;
        outbox_.clear();
    }
    if (contextId != 0 && contextManager_ != nullptr)
        contextManager_->submitEvent(contextId, 0,
                                     [](Context_t*, Handle_s*) { return EVALUATE_CLOSE; });
}

void WDHS_Session_JSON::OnQueueOverflow() {
    // Read before closeServer, which clears the id this answer depends on.
    const bool connected = hasServer();
    closeServer();
    // Without a server connection there is nothing to close or announce here, so the base class
    // handles the overflow.
    if (!connected) {
        JSON_Session::OnQueueOverflow();
        return;
    }
    cJSON* notice = cJSON_CreateObject();
    cJSON_AddNumberToObject(notice, "conCode", 2);
    cJSON_AddNumberToObject(notice, "retCode", kQueueFullRetCode);
    cJSON_AddStringToObject(notice, "message",
                            "the session's queue of answers is full, an answer of the application "
                            "server was refused and the connection to it is closed; poll for the "
                            "queued answers before sending more requests");
    postNotice(200, nullptr, notice);
}

Context_Evaluate_e WDHS_Session_JSON::dispatchServerConnect(uint64_t contextId,
                                                            const Server_Endpoints_s& endpoints) {
    lock(contextId);
    // Stored under the busy lock before the callback, so OnServerConnect can already read
    // serverEndpoints().
    serverEndpoints_ = endpoints;
    Context_Evaluate_e result = OnServerConnect();
    unlock();
    return result;
}

void WDHS_Session_JSON::dispatchServerConnectError(uint64_t contextId, const char* text,
                                                   size_t length) {
    lock(contextId);
    // The connection still counts as the session's during this callback, so connectServer is
    // refused inside it unless closeServer is called first. A connection opened that way has
    // another id and survives the forgetServer that follows.
    OnServerConnectError(text, length);
    forgetServer(contextId);
    unlock();
}

Context_Evaluate_e WDHS_Session_JSON::dispatchServerRead(uint64_t contextId, const char* data,
                                                         size_t size) {
    lock(contextId);
    Context_Evaluate_e result = OnServerRead(data, size);
    unlock();
    return result;
}

// Leaves the registration in place, unlike the connect error, close and unknown event dispatches;
// the callers forget the server afterwards.
void WDHS_Session_JSON::dispatchServerReadError(uint64_t contextId, const char* text,
                                                size_t length) {
    lock(contextId);
    OnServerReadError(text, length);
    unlock();
}

Context_Evaluate_e WDHS_Session_JSON::dispatchServerWriteDone(uint64_t contextId, const char* data,
                                                              size_t size) {
    lock(contextId);
    Context_Evaluate_e result = OnServerWriteDone(data, size);
    unlock();
    return result;
}

void WDHS_Session_JSON::dispatchServerWriteError(uint64_t contextId, const char* data, size_t size,
                                                 const char* text, size_t length) {
    lock(contextId);
    OnServerWriteError(data, size, text, length);
    unlock();
}

void WDHS_Session_JSON::dispatchServerClose(uint64_t contextId) {
    lock(contextId);
    OnServerClose();
    forgetServer(contextId);
    unlock();
}

void WDHS_Session_JSON::dispatchServerUnknownEvent(uint64_t contextId, const char* text,
                                                   size_t length) {
    lock(contextId);
    OnServerUnknownEvent(text, length);
    forgetServer(contextId);
    unlock();
}

// ------------------------------------------------------------------ WDHC_Context_JSON

WDHC_Context_JSON::WDHC_Context_JSON(WDHS_Context_Manager_JSON* manager) : Context_t(manager) {}

WDHC_Context_JSON::~WDHC_Context_JSON() = default;

// Contexts are pooled, so whatever an earlier use left is cleared. A stale session id would send
// events to the wrong session.
void WDHC_Context_JSON::OnAcquire(bool reused) {
    Context_t::OnAcquire(reused);
    sessionId_ = 0;
    errorText_[0] = '\0';
    errorLength_ = 0;
    host_ = nullptr;
    port_ = 0;
}

// The cast holds because the constructor accepts only a WDHS_Context_Manager_JSON.
JSON_Session_Manager* WDHC_Context_JSON::sessionManager() const {
    return static_cast<WDHS_Context_Manager_JSON*>(manager())->sessionManager();
}

// Keeps at most 1023 characters plus the terminator, and errorLength_ does not count the
// terminator. A text of 1023 characters is stored whole; one of 1024 loses its last character, and
// the log then gets the size notice instead of the text.
void WDHC_Context_JSON::setErrorText(const char* text) {
    size_t length = std::strlen(text);
    if (length >= sizeof errorText_) {
        std::memcpy(errorText_, text, sizeof errorText_ - 1);
        errorText_[sizeof errorText_ - 1] = '\0';
        errorLength_ = sizeof errorText_ - 1;
        printError("The size of error message is greater than error message area size");
        return;
    }
    std::memcpy(errorText_, text, length + 1);
    errorLength_ = length;
    printError(errorText_);
}

// The code appears only if the format has a conversion for it. Several callers pass plain text,
// and snprintf then ignores the extra argument.
void WDHC_Context_JSON::setError(const char* format, int code) {
    char text[2048];
    std::snprintf(text, sizeof text, format, code);
    setErrorText(text);
}

// Opens a handle and starts the connect on it. Status 0 means only that the request was accepted,
// with the outcome following as a CONNECT message; any other status closes the new handle at once.
// A context carries one handle at a time, so a second connect is refused.
Context_Evaluate_e WDHC_Context_JSON::connect() {
    if (currentHandleId() != 0) {
        setError("error, there is an active connection to application server, close it before "
                 "connect",
                 2);
        return EVALUATE_ERROR;
    }
    auto* owner = static_cast<WDHS_Context_Manager_JSON*>(manager());
    uint64_t handle = openHandle(owner->outgoingProtocols(), HND_KIND_TCP);
    if (handle == 0) {
        setError("application server socket creation error", 3);
        return EVALUATE_ERROR;
    }
    int status =
        Context_t::connect(handle, host_ ? host_ : "", static_cast<uint64_t>(port_), false);
    if (status == 0)
        return EVALUATE_WAIT;
    setError("error on connect request to application server, status: %d", status);
    closeHandle(handle, false);
    return EVALUATE_ERROR;
}

// A refused request closes the handle and leaves the reason in errorText_; telling the session is
// the caller's task, as flushWrites does. A write that was accepted but fails later comes back as
// a WRITE message instead.
Context_Evaluate_e WDHC_Context_JSON::write(const char* data, size_t size) {
    uint64_t handle = currentHandleId();
    if (handle == 0) {
        setError("error, it's impossible to write message to application server, the handle is "
                 "invalid",
                 1);
        return EVALUATE_ERROR;
    }
    int status = Context_t::write(handle, data, size);
    if (status == 0)
        return EVALUATE_WAIT;
    setError("error on write request to application server, status: %d", status);
    closeHandle(handle, false);
    return EVALUATE_ERROR;
}

Context_Evaluate_e WDHC_Context_JSON::read(uint64_t size) {
    uint64_t handle = currentHandleId();
    if (handle == 0) {
        setError("error, it's impossible to read message from application server, the handle is "
                 "invalid",
                 2);
        return EVALUATE_ERROR;
    }
    int status = Context_t::read(handle, size);
    if (status == 0)
        return EVALUATE_WAIT;
    setError("error on read request to application server, status: %d", status);
    closeHandle(handle, false);
    return EVALUATE_ERROR;
}

// The two lookups are independent: if one fails, its host stays empty and its port 0 while the
// other is still filled in. The buffers are shared, so each result is copied out before the next
// call.
WDHS_Session_JSON::Server_Endpoints_s WDHC_Context_JSON::endpoints(uint64_t handle) {
    WDHS_Session_JSON::Server_Endpoints_s out;
    char host[64] = {0};
    char service[16] = {0};
    if (peerName(handle, host, sizeof host, service, sizeof service) == 0) {
        out.peerHost = host;
        out.peerPort = std::atoi(service);
    }
    if (localName(handle, host, sizeof host, service, sizeof service) == 0) {
        out.localHost = host;
        out.localPort = std::atoi(service);
    }
    return out;
}

// Returns null when the session is gone or is not a WDHS_Session_JSON. Callers keep the returned
// pointer for the whole event, so the session cannot be destroyed under a callback.
std::shared_ptr<WDHS_Session_JSON> WDHC_Context_JSON::findOwner() {
    JSON_Session_Manager* sessions = sessionManager();
    if (sessions == nullptr)
        return nullptr;
    return std::dynamic_pointer_cast<WDHS_Session_JSON>(sessions->findSession(sessionId_));
}

Context_Evaluate_e WDHC_Context_JSON::flushWrites() {
    std::shared_ptr<WDHS_Session_JSON> session = findOwner();
    // Between the request and this event the session may have ended or moved to another
    // connection; its outbox is then not for this context.
    if (!session || !session->isServerContext(id()))
        return EVALUATE_WAIT;
    return flushWrites(*session);
}

// Writes until the outbox is empty or a write is refused. With three buffers queued and the second
// refused, the first has been handed over, the second is reported with its bytes, and the third is
// dropped with the outbox.
Context_Evaluate_e WDHC_Context_JSON::flushWrites(WDHS_Session_JSON& session) {
    std::string bytes;
    while (session.takeOutgoing(id(), bytes)) {
        if (write(bytes.data(), bytes.size()) != EVALUATE_WAIT) {
            session.dispatchServerWriteError(id(), bytes.data(), bytes.size(), errorText_,
                                             errorLength_);
            session.forgetServer(id());
            return EVALUATE_ERROR;
        }
    }
    return EVALUATE_WAIT;
}

// Runs for each completion on the connection. It first makes sure that the session exists and
// still holds this context, then handles the message by type. The returned value decides what
// becomes of the connection, and CLOSE or ERROR also ends its registration with the session.
Context_Evaluate_e WDHC_Context_JSON::OnMessage(Message_s* message) {
    const uint64_t contextId = id();
    const uint64_t handle = message->handleId_;
    std::shared_ptr<WDHS_Session_JSON> session = findOwner();
    if (!session) {
        char text[256];
        std::snprintf(
            text, sizeof text, "severe error, terminal session %u does not exist, command: %s",
            static_cast<unsigned>(sessionId_ & 0xFFFFFFFFu), messageTypeName(message->type_));
        setErrorText(text);
        closeHandle(handle, false);
        return EVALUATE_ERROR;
    }
    if (!session->isServerContext(contextId)) {
        // The session has let go of this connection (closed or stopped): it ends.
        closeHandle(handle, false);
        return EVALUATE_CLOSE;
    }

    Context_Evaluate_e result = EVALUATE_ERROR;
    switch (message->type_) {
    case CONNECT:
        if (message->ioResult_ == 0) {
            // The flag is set before the callback, so bytes written inside OnServerConnect can be
            // taken by the flush just below. The flush event that such a write also submits then
            // finds the outbox empty and does nothing.
            session->setServerConnected(contextId);
            result = session->dispatchServerConnect(contextId, endpoints(handle));
            if (result == EVALUATE_WAIT)
                result = flushWrites(*session);
        } else {
            setError("error on connect request to application server, status: %d",
                     message->ioResult_);
            closeHandle(handle, false);
            session->dispatchServerConnectError(contextId, errorText_, errorLength_);
            result = EVALUATE_ERROR;
        }
        break;
    case READ:
        if (message->ioResult_ != 0) {
            setError("error on read request to application server, status: %d", message->ioResult_);
            session->dispatchServerReadError(contextId, errorText_, errorLength_);
            closeHandle(handle, false);
            result = EVALUATE_ERROR;
        } else if (message->bytesTransferred_ == 0) {
            // A read that completes without error but with zero bytes means the peer has ended the
            // stream, so it is reported as a close and not as an error.
            closeHandle(handle, false);
            session->dispatchServerClose(contextId);
            result = EVALUATE_CLOSE;
        } else {
            result = session->dispatchServerRead(contextId, message->buffer_,
                                                 message->bytesTransferred_);
            // When the session itself asks to close after a read, it receives OnServerClose just
            // as it does when the server ends the connection.
            if (result == EVALUATE_CLOSE) {
                closeHandle(handle, false);
                session->dispatchServerClose(contextId);
            }
        }
        break;
    case WRITE:
        if (message->ioResult_ == 0) {
            result = session->dispatchServerWriteDone(contextId, message->buffer_,
                                                      message->bytesTransferred_);
        } else {
            setError("error on write request to application server, status: %d",
                     message->ioResult_);
            // The session gets the buffer of the failed write along with the error text, so it can
            // tell which request was lost.
            session->dispatchServerWriteError(contextId, message->buffer_,
                                              message->bytesTransferred_, errorText_, errorLength_);
            closeHandle(handle, false);
            result = EVALUATE_ERROR;
        }
        break;
    default:
        setError("severe error, unknown message type, IoResult: %d", message->ioResult_);
        closeHandle(handle, false);
        session->dispatchServerUnknownEvent(contextId, errorText_, errorLength_);
        result = EVALUATE_ERROR;
        break;
    }
    // A connection that ends is no longer the session's: it goes back to the
    // pool with the close, and serves nobody twice.
    if (result == EVALUATE_CLOSE || result == EVALUATE_ERROR)
        session->forgetServer(contextId);
    return result;
}

// ------------------------------------------------------------------ managers

WDHS_Context_Manager_JSON::WDHS_Context_Manager_JSON(Message_Pool_t* messagePool,
                                                     Handle_Pool_t* handlePool,
                                                     JSON_Session_Manager* sessionManager,
                                                     HTTP_Status_t* status,
                                                     Logical_Protocols_Parms* outgoing)
    : JSON_Context_Manager(messagePool, handlePool, sessionManager, status), outgoing_(outgoing) {}

// 'C' is the kind connectServer asks for; every other kind is left to the base class, which makes
// the browser side's contexts.
Context_t* WDHS_Context_Manager_JSON::createContext(uint8_t kind) {
    if (kind == 'C')
        return new WDHC_Context_JSON(this);
    return JSON_Context_Manager::createContext(kind);
}

// Calls Context_Manager_t directly, so a getInfo of JSON_Context_Manager would not take part.
void WDHS_Context_Manager_JSON::getInfo(std::string& out) {
    Context_Manager_t::getInfo(out);
}
