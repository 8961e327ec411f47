#include "zvn/logical_protocols.h"

#include "zvn/context.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

// The engine's side of the chain. The layers are built by the protocol stack;
// a chain without layers passes every event straight to its context and every
// read and write straight to the handle.

Logical_Protocols_Parms::~Logical_Protocols_Parms() {
    for (Logical_Protocol_Parm* entry : entries)
        delete entry;
    entries.clear();
}

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms*, Handle_s* handle, Context_t* context)
    : handle_(handle), context_(context) {}

Logical_Protocols::~Logical_Protocols() = default;

Context_Evaluate_e Logical_Protocols::process(Message_s* message) {
    if (zvn_trace_flag.load(std::memory_order_relaxed))
        context_->traceMessage(ZVN_HERE, message);
    return context_->OnMessage(message);
}

int Logical_Protocols::read(uint64_t size, Logical_Protocol*) {
    return context_->rawRead(handle_, size);
}

int Logical_Protocols::write(const void* data, uint64_t size, Logical_Protocol*) {
    return context_->rawWrite(handle_, data, size);
}

Logical_Protocol* Logical_Protocols::find(int, int) {
    return nullptr;
}
