// The application-server side of the JSON session server. A WDHS_Session_JSON
// is a browser session that owns at most one outgoing connection to an
// application server (a host and a port); the connection is served by a
// WDHC_Context_JSON (context kind 'C'), which turns every completion on it
// into one of nine server events of the session, each run under the session's
// busy lock. WDHS_Context_Manager_JSON makes both kinds of context: the
// browser's JSON_Context and the outgoing WDHC_Context_JSON, which it opens
// with a protocol list of its own (a WebSocket client in the service program).
//
// Writes to the server connection and its close are never made from the
// thread that asks for them: they travel to the connection's own event road
// (the context is looked up, locked and its id checked again), so no protocol
// chain is used while another thread closes it. Requests written while the
// connection is still being set up wait, in order, for its CONNECT.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "http_servers/json_context.h"
#include "http_servers/json_session.h"
#include "zvn/fifo_queue.h"

class Logical_Protocols_Parms;
class WDHC_Context_JSON;
class WDHS_Context_Manager_JSON;

class WDHS_Session_JSON : public JSON_Session {
public:
    WDHS_Session_JSON(Context_Manager_t* manager, Session_Manager_t* sessionManager,
                      uint64_t ownerId, const char* name, const char* host, int port,
                      HTTP_Status_t* status);
    // Closes the server connection (on its own event road).
    ~WDHS_Session_JSON() override;

    // Session_t::close only: a collected session sends no notice.
    bool close(bool force) override;
    int reserved() override { return 0; }

    virtual Context_Evaluate_e OnServerConnect() = 0;
    virtual void OnServerConnectFailed(const char* text, size_t length) = 0;
    virtual void OnServerConnectError(const char* text, size_t length) = 0;
    virtual Context_Evaluate_e OnServerRead(const char* data, size_t size) = 0;
    virtual void OnServerReadError(const char* text, size_t length) = 0;
    virtual Context_Evaluate_e OnServerWriteDone(const char* data, size_t size) = 0;
    virtual void OnServerWriteError(const char* data, size_t size, const char* text,
                                    size_t length) = 0;
    virtual void OnServerClose() = 0;
    virtual void OnServerUnknownEvent(const char* text, size_t length) = 0;

    // Called by the application under the session's busy lock.
    Context_Evaluate_e connectServer();
    // Queues the bytes for the server connection: written at once on its own
    // event road when it is up, else after its CONNECT. 2 without a connection.
    Context_Evaluate_e writeServer(const char* data, size_t size);
    Context_Evaluate_e readServer(uint64_t size);
    // Closes the server connection and forgets it.
    void closeServer();
    // The answers of the server connection cannot be queued: the connection
    // is closed (its work ends) and the session's notice says so.
    void OnQueueOverflow() override;
    bool hasServer();
    uint64_t serverContextId();

    const char* host() const { return host_; }
    int port() const { return port_; }

    // The numeric addresses of the server connection, as its CONNECT found
    // them (empty hosts when unknown); the ones of the connection that
    // OnServerConnect announces.
    struct Server_Endpoints_s {
        std::string localHost;
        int localPort = 0;
        std::string peerHost;
        int peerPort = 0;
    };
    const Server_Endpoints_s& serverEndpoints() const { return serverEndpoints_; }
    void setHost(const char* host) { host_ = host; }
    void setPort(int port) { port_ = port; }

    // The connection's events, each between lock and unlock of the session.
    Context_Evaluate_e dispatchServerConnect(uint64_t contextId,
                                             const Server_Endpoints_s& endpoints);
    void dispatchServerConnectError(uint64_t contextId, const char* text, size_t length);
    Context_Evaluate_e dispatchServerRead(uint64_t contextId, const char* data, size_t size);
    void dispatchServerReadError(uint64_t contextId, const char* text, size_t length);
    Context_Evaluate_e dispatchServerWriteDone(uint64_t contextId, const char* data, size_t size);
    void dispatchServerWriteError(uint64_t contextId, const char* data, size_t size,
                                  const char* text, size_t length);
    void dispatchServerClose(uint64_t contextId);
    void dispatchServerUnknownEvent(uint64_t contextId, const char* text, size_t length);

    // For the connection's context.
    bool isServerContext(uint64_t contextId);
    void setServerConnected(uint64_t contextId);
    bool takeOutgoing(uint64_t contextId, std::string& bytes);
    void forgetServer(uint64_t contextId);

private:
    // Reports a failure raised before any context could carry it.
    void connectFailed(const char* text);

    const char* host_;
    int port_;
    Server_Endpoints_s serverEndpoints_; // under the busy lock
    std::mutex serverLock_;              // over the four below; never held while calling out
    uint64_t serverContextId_ = 0;
    bool serverConnected_ = false;
    Fifo_Queue_t<std::string> outbox_;
};

class WDHC_Context_JSON : public Context_t {
public:
    explicit WDHC_Context_JSON(WDHS_Context_Manager_JSON* manager);
    ~WDHC_Context_JSON() override;

    uint8_t kind() const override { return 'C'; }
    Context_Evaluate_e OnMessage(Message_s* message) override;
    void OnAcquire(bool reused) override;

    void setSessionId(uint64_t id) { sessionId_ = id; }
    uint64_t sessionId() const { return sessionId_; }
    void setHost(const char* host) { host_ = host; }
    void setPort(int port) { port_ = port; }
    const char* errorText() const { return errorText_; }
    uint64_t errorLength() const { return errorLength_; }
    JSON_Session_Manager* sessionManager() const;

    void setError(const char* format, int code);
    Context_Evaluate_e connect();
    Context_Evaluate_e write(const char* data, size_t size);
    Context_Evaluate_e read(uint64_t size);
    // On the connection's own event road: writes what the session queued.
    Context_Evaluate_e flushWrites();

private:
    void setErrorText(const char* text);
    WDHS_Session_JSON::Server_Endpoints_s endpoints(uint64_t handle);
    std::shared_ptr<WDHS_Session_JSON> findOwner();
    Context_Evaluate_e flushWrites(WDHS_Session_JSON& session);

    uint64_t sessionId_ = 0;
    char errorText_[1024] = {0};
    uint64_t errorLength_ = 0;
    const char* host_ = nullptr;
    int port_ = 0;
};

class WDHS_Context_Manager_JSON : public JSON_Context_Manager {
public:
    WDHS_Context_Manager_JSON(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                              JSON_Session_Manager* sessionManager, HTTP_Status_t* status,
                              Logical_Protocols_Parms* outgoing);
    Context_t* createContext(uint8_t kind) override;
    void getInfo(std::string& out) override;
    Logical_Protocols_Parms* outgoingProtocols() const { return outgoing_; }

private:
    Logical_Protocols_Parms* outgoing_;
};

class WDHS_Session_Manager_JSON : public JSON_Session_Manager {
public:
    WDHS_Session_Manager_JSON(void* data, int value, uint64_t pollTimeoutSeconds)
        : JSON_Session_Manager(pollTimeoutSeconds), data_(data), value_(value) {}

private:
    [[maybe_unused]] void* data_;
    [[maybe_unused]] int value_;
};
