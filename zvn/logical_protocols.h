// The per-connection protocol chain: the description of a chain
// (Logical_Protocols_Parms) that a listener or an outgoing handle carries, and
// the chain object (Logical_Protocols) that a handle owns once a context is
// attached to it. The layers themselves derive from Logical_Protocol
// (zvn/logical_protocol.h).
//
// Index 0 of a chain sits next to the network, the last layer next to the
// application. Completed messages travel up (process -> layer 0 -> ... ->
// Context_t::OnMessage); writes travel down through every layer below the
// writer; reads travel down so that each layer can size the read it needs, or
// satisfy it from bytes it still holds (the left-over pass).
//
// READ accounting: a READ that reaches the top while the application has no
// read outstanding is copied and kept; the application's next read hands the
// oldest kept READ over on a pool thread instead of reading the network. A
// deferred delivery leaves the read that asked for it counted, so the next
// READ that reaches the top afterwards goes up at once. Kept READs are
// delivered in arrival order: a READ that reaches the top while others are
// kept or on their way joins them at the back, and when a read is counted the
// oldest kept one is handed over in its stead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "zvn/fifo_queue.h"
#include "zvn/super_context.h"

class Context_t;
class HTTP_Parms;
class Logical_Protocol;
class Logical_Protocols;
class WaitNotification_t;
class ZVN_SSL_Context;
struct Handle_s;
struct Message_s;

// Kind of a chain entry.
enum Logical_Protocol_Type_e : int32_t {
    // In a search for a layer: any kind of the family.
    PROTOCOL_ANY = 0,
    PROTOCOL_SSL = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_WEBSOCKET = 3,
    PROTOCOL_HTTP_XHR = 4,
    PROTOCOL_ZORVAN = 5,
};

// The family of a layer (Logical_Protocol::protocolId): every kind that one
// layer class serves answers the same family.
enum Logical_Protocol_Family_e : int32_t {
    PROTOCOL_FAMILY_TLS = 1,
    PROTOCOL_FAMILY_HTTP = 2, // the HTTP layer in any of its kinds (HTTP, WebSocket, XHR)
    PROTOCOL_FAMILY_FRAMING = 5,
};

// One chain entry: its kind and the kind's data. For PROTOCOL_SSL the entry
// owns a zeroed cell that holds the ZVN_SSL_Context* (data points to the
// cell); for the HTTP kinds data is the HTTP_Parms*, not owned; for
// PROTOCOL_ZORVAN it is null.
class Logical_Protocol_Parm {
public:
    Logical_Protocol_Parm(int32_t kind, void* data);
    Logical_Protocol_Parm(const Logical_Protocol_Parm&) = delete;
    Logical_Protocol_Parm& operator=(const Logical_Protocol_Parm&) = delete;
    virtual ~Logical_Protocol_Parm();

    // The TLS context of a PROTOCOL_SSL entry (null for the other kinds).
    ZVN_SSL_Context* sslContext() const;

    int32_t kind;
    void* data;

private:
    // The cell of a PROTOCOL_SSL entry.
    std::unique_ptr<void*[]> cell_;
};

// The description of one chain, entries in order (index 0 next to the network).
// The application owns it and keeps it alive while connections built from it exist.
class Logical_Protocols_Parms {
public:
    Logical_Protocols_Parms() = default;
    Logical_Protocols_Parms(const Logical_Protocols_Parms&) = delete;
    Logical_Protocols_Parms& operator=(const Logical_Protocols_Parms&) = delete;
    virtual ~Logical_Protocols_Parms();

    // Appends an entry, which the list then owns (null is ignored).
    void add(Logical_Protocol_Parm* entry);
    void add(std::unique_ptr<Logical_Protocol_Parm> entry);
    void addHTTP(HTTP_Parms* parms) { addEntry(PROTOCOL_HTTP, parms); }
    void addWebSocket(HTTP_Parms* parms) { addEntry(PROTOCOL_WEBSOCKET, parms); }
    void addHTTPXHR(HTTP_Parms* parms) { addEntry(PROTOCOL_HTTP_XHR, parms); }
    void addSSL(ZVN_SSL_Context* context) { addEntry(PROTOCOL_SSL, context); }
    void addZorvan() { addEntry(PROTOCOL_ZORVAN, nullptr); }
    const std::vector<std::unique_ptr<Logical_Protocol_Parm>>& parms() const { return entries; }

    uint8_t sslFlag = 0;
    std::vector<std::unique_ptr<Logical_Protocol_Parm>> entries;

private:
    void addEntry(int32_t kind, void* data);
};

// The record a chain shares with every layer it builds.
struct Logical_Protocols_Shared_s {
    uint8_t sslFlag;
    int32_t lastError;
    Logical_Protocol* leftOverLayer; // the layer whose held bytes are processed next
    Logical_Protocols* owner;
    Handle_s* handle;
    Context_t* context;
};

// The protocol layer table: one factory per kind builds the layer of a chain
// entry of that kind (null: no layer). The library's own kinds (TLS, HTTP,
// WebSocket, XHR, framing) are in the table from the start; a new layer is a
// new kind registered here.
using Logical_Protocol_Factory_f = Logical_Protocol* (*)(Logical_Protocols_Shared_s* shared,
                                                         const Logical_Protocol_Parm* entry);
// Registers the factory of a kind, replacing the one it had; null gives the
// kind back its library layer, or removes it.
void zvn_set_protocol_factory(int32_t kind, Logical_Protocol_Factory_f factory);

// The chain of one handle. Every operation runs while the caller holds the
// context's lock. A chain without layers passes events straight to its
// context and reads and writes straight to the handle.
class Logical_Protocols {
public:
    Logical_Protocols(Logical_Protocols_Parms* parms, Handle_s* handle, Context_t* context);
    Logical_Protocols(const Logical_Protocols&) = delete;
    Logical_Protocols& operator=(const Logical_Protocols&) = delete;
    virtual ~Logical_Protocols();

    // A completed message of the handle, up through the layers to the context.
    Context_Evaluate_e process(Message_s* message);
    // A read of size bytes for the caller (null: the application), down through
    // the layers below the caller. 0 or the engine's error code.
    int read(uint64_t size, Logical_Protocol* caller);
    // Data written by the caller (null: the application), transformed by every
    // layer below it and posted on the handle. 0 or an error code.
    int write(const void* data, uint64_t size, Logical_Protocol* caller);
    // The first layer from the network side of the family protocolId and, when
    // protocolType is not 0, of that type; null when none.
    Logical_Protocol* find(int protocolId, int protocolType);
    // The next layer of the family after the one found last.
    Logical_Protocol* findNext(int protocolId);
    // Moves the processing cursor back to the layer (to pass a second event up).
    void setCurrent(Logical_Protocol* layer);
    // The message that the layer passes up: to the layer above it (the cursor
    // follows), or to the application from the top layer, or at once when it
    // carries an error (it skips the layers above).
    Context_Evaluate_e passAbove(Logical_Protocol* layer, Message_s* message);
    // Every layer above the given one drops the input it holds (the stream
    // below it ended).
    void resetAbove(const Logical_Protocol* layer);
    // Whether the layer sits next to the network (nothing below transforms
    // what it writes).
    bool isBottom(const Logical_Protocol* layer) const;
    // The layer next to the application; null in a chain without layers.
    Logical_Protocol* top() const;
    // The chain's layer at that address; null when none of its layers is there
    // (one of a chain that has gone, or of another chain).
    Logical_Protocol* findLayer(const void* address) const;
    // The layer at index (0 next to the network); null past the top.
    Logical_Protocol* layerAt(size_t index) const;
    size_t layerCount() const { return layers_.size(); }
    // Keeps a copy of a READ that reached the top unasked.
    void keepMessage(Message_s* message);
    // Has the layer's held bytes processed on a pool thread (the left-over
    // notification). 0.
    int postReadLeftOver(Logical_Protocol* layer);
    // Hands the oldest kept READ to the application on a pool thread (the
    // delivery notification). 0.
    int postNotification();
    // The two notifications' callbacks, on a pool thread: the context and the
    // handle are looked up by id and locked, and the chain's own event enters
    // through Context_t::process, so that a close asked for meanwhile waits
    // for the chain as it does during a completion. Nothing happens when the
    // chain that fired has gone meanwhile.
    static void readLeftOverCallBack(WaitNotification_t* notification);
    static void notificationCallBack(WaitNotification_t* notification);

    Handle_s* handle() const { return handle_; }
    Context_t* context() const { return context_; }
    Logical_Protocols_Shared_s* sharedRecord() { return &shared_; }
    // For tests and diagnostics.
    uint64_t appReadRequests() const { return appReadRequests_; }
    size_t keptCount() const { return kept_.size() + delivering_.size(); }
    bool readPending() const { return readPending_ != 0; }

private:
    enum class Own_Event_e { NONE, LEFT_OVER, DELIVERY };

    static void ownEventCallBack(WaitNotification_t* notification, Own_Event_e kind);
    static Context_Evaluate_e runOwnEvent(uint64_t serial, Own_Event_e kind, Context_t* context,
                                          Handle_s* handle);
    void fire(WaitNotification_t* notification);
    Context_Evaluate_e processLeftOver();
    Context_Evaluate_e processDelivery();
    // The top of a pass-up: READ accounting, keeping, trace, OnMessage.
    Context_Evaluate_e deliverToApplication(Message_s* message);
    // The position of the layer in the chain; layerCount() when it is not there.
    size_t indexOf(const Logical_Protocol* layer) const;

    // Made by the first event of their kind (most chains never post one);
    // their user fields (manager, context id, handle id, the shared record as
    // payload, this chain's serial as payload size) are set then, once.
    WaitNotification_t* notification(std::atomic<WaitNotification_t*>& slot,
                                     void (*callback)(WaitNotification_t*));
    std::atomic<WaitNotification_t*> leftOverNotification_{nullptr};
    std::atomic<WaitNotification_t*> deliveryNotification_{nullptr};
    platform::RwLock lock_;
    // READs kept for the application, oldest first, and those handed to a
    // delivery that has not run yet (freed with the chain).
    Fifo_Queue_t<std::unique_ptr<Message_s>> kept_;
    Fifo_Queue_t<std::unique_ptr<Message_s>> delivering_;
    uint64_t appReadRequests_ = 0;
    Logical_Protocols_Shared_s shared_{};
    Handle_s* handle_;
    Context_t* context_;
    // The layers in chain order; the chain owns them through ownedLayers_,
    // which holds the same order. Only the chain walks them: the layers and the
    // context reach one another through the operations above.
    std::vector<Logical_Protocol*> layers_;
    std::vector<std::unique_ptr<Logical_Protocol>> ownedLayers_;
    size_t cursor_ = 0;
    size_t searchPosition_ = 0;
    uint8_t readPending_ = 0;
    // While the destructor closes the layers: what they write is gathered here
    // and sent straight to the socket once they are all closed (the handle's
    // lock, held by the closing thread, bars the engine's write path).
    bool closing_ = false;
    std::string closingOutput_;
    void sendClosingOutput();
    // Identifies this chain to its own events that outlive it.
    uint64_t serial_;
    // The own event being run (its marker message enters through process).
    Message_s* ownEventMessage_ = nullptr;
    Own_Event_e ownEventKind_ = Own_Event_e::NONE;
};
