// The per-connection protocol chain as the engine sees it: the description of a
// chain (Logical_Protocols_Parms) that a listener or an outgoing handle carries,
// and the chain object (Logical_Protocols) that a handle owns once a context is
// attached to it. The engine only builds, drives and deletes chains; the layers
// themselves (Logical_Protocol) belong to the protocol stack.
#pragma once

#include <cstdint>
#include <vector>

#include "zvn/super_context.h"

class Context_t;
class Logical_Protocol;

// Kind of a chain entry.
enum Logical_Protocol_Type_e : int32_t {
    PROTOCOL_SSL = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_WEBSOCKET = 3,
    PROTOCOL_HTTP_XHR = 4,
    PROTOCOL_ZORVAN = 5,
};

// One chain entry: its kind and the kind's data (not owned, except the TLS cell).
class Logical_Protocol_Parm {
public:
    Logical_Protocol_Parm(int32_t kind, void* data) : kind(kind), data(data) {}
    virtual ~Logical_Protocol_Parm() = default;

    int32_t kind;
    void* data;
};

// The description of one chain, entries in order (index 0 next to the network).
// The application owns it and keeps it alive while connections built from it exist.
class Logical_Protocols_Parms {
public:
    Logical_Protocols_Parms() = default;
    Logical_Protocols_Parms(const Logical_Protocols_Parms&) = delete;
    Logical_Protocols_Parms& operator=(const Logical_Protocols_Parms&) = delete;
    virtual ~Logical_Protocols_Parms();

    // Appends an entry, which the list then owns.
    void add(Logical_Protocol_Parm* entry) { entries.push_back(entry); }
    const std::vector<Logical_Protocol_Parm*>& parms() const { return entries; }

    uint8_t sslFlag = 0;
    std::vector<Logical_Protocol_Parm*> entries;
};

// The chain of one handle. Every operation runs while the caller holds the
// context's lock.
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

    Handle_s* handle() const { return handle_; }
    Context_t* context() const { return context_; }

private:
    Handle_s* handle_;
    Context_t* context_;
    std::vector<Logical_Protocol*> layers_;
};
