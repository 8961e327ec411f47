#include "zvn/logical_protocol.h"

#include "zvn/LpBuffer.h"
#include "zvn/context.h"
#include "zvn/handle.h"
#include "zvn/message.h"
#include "zvn/trace_log.h"
#include "zvn/zvn_defs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

bool tracing() {
    return zvn_trace_flag.load(std::memory_order_relaxed) != 0;
}

bool tracingData() {
    return zvn_trace_data_flag.load(std::memory_order_relaxed) != 0;
}

// The record of an event passed up lives for the call alone, and a message
// carries its inline buffer (20 KiB): a fresh one for every event would be a
// large heap block each time. Each thread keeps the last one for its next
// event; an event passed up while another is being passed up on the same
// thread makes its own.
thread_local std::unique_ptr<Message_s> spare_event;

} // namespace

// Fills a stand-alone message of the layer's handle that refers to the bytes.
void Logical_Protocol::fillEvent(Message_s* m, int32_t type, int32_t error, const void* data,
                                 uint64_t size) {
    m->type_ = static_cast<Message_Type_e>(type);
    m->handleId_ = handle ? handle->id() : 0;
    m->ioResult_ = error;
    m->bytesTransferred_ = size;
    m->bufferSize_ = size;
    m->buffer_ = static_cast<char*>(const_cast<void*>(data));
    m->owner_ = context ? context->manager() : nullptr;
}

Logical_Protocol::Logical_Protocol(Logical_Protocols_Shared_s* shared)
    : shared(shared), handle(shared ? shared->handle : nullptr),
      owner(shared ? shared->owner : nullptr), context(shared ? shared->context : nullptr) {}

Logical_Protocol::~Logical_Protocol() = default;

Context_Evaluate_e Logical_Protocol::receive(Message_s* message) {
    if (tracingData() && context)
        context->traceMessage(ZVN_HERE, message);
    if (message->type_ == ACCEPT)
        serverSide = 1;
    else if (message->type_ == CONNECT)
        serverSide = 0;
    // The completion of a read or write posted during the handshake.
    if ((flags & LPF_ESTABLISHED) && !ownMessageIds.empty() &&
        takeOwnMessageId(message->messageId_.load()))
        return EVALUATE_WAIT;
    return process(message);
}

Context_Evaluate_e Logical_Protocol::passUp(Message_s* message) {
    return owner->passAbove(this, message);
}

Message_s* Logical_Protocol::newMessage(int32_t type, int32_t error, const void* data,
                                        uint64_t size) {
    auto* m = new Message_s();
    fillEvent(m, type, error, data, size);
    return m;
}

Context_Evaluate_e Logical_Protocol::passUpEvent(int32_t type, int32_t error, const void* data,
                                                 uint64_t size) {
    std::unique_ptr<Message_s> m = std::move(spare_event);
    if (m) {
        // Nothing of the last event stays: what a layer above may have put in
        // the record goes, and a record it took over is not used again.
        if (m->state() != MESSAGE_FREE)
            m.reset(new Message_s());
        m->connection_.clear();
        m->fileRange_.clear();
        fillEvent(m.get(), type, error, data, size);
    } else {
        m.reset(newMessage(type, error, data, size));
    }
    const Context_Evaluate_e result = passUp(m.get());
    if (!spare_event)
        spare_event = std::move(m);
    return result;
}

Context_Evaluate_e Logical_Protocol::passUpBuffer(ZVN_LP_BUFFER* buffer) {
    const Context_Evaluate_e result = passUpEvent(READ, 0, buffer->data, buffer->length);
    buffer->length = 0;
    return result;
}

Context_Evaluate_e Logical_Protocol::requestRead(Message_s* message) {
    const int result = owner->read(currentBlockSize, this);
    if (result == 0)
        return EVALUATE_WAIT;
    return fail(message, result);
}

uint64_t Logical_Protocol::computeBlockSize(uint64_t requested) {
    currentBlockSize = blockSize(requested);
    return currentBlockSize;
}

Context_Evaluate_e Logical_Protocol::readLeftOver() {
    std::unique_ptr<Message_s> m(newMessage(READ, 0, nullptr, 0));
    return receive(m.get());
}

Context_Evaluate_e Logical_Protocol::fail(Message_s* message, int32_t error) {
    failed = 1;
    if (message)
        message->ioResult_ = error;
    const Logical_Protocol* top = owner != nullptr ? owner->top() : nullptr;
    if (top == nullptr)
        top = this;
    if (message && !(top->flags & LPF_ANNOUNCED)) {
        if (tracing())
            context->traceMessage(ZVN_HERE, message);
        return context->OnMessage(message);
    }
    // The application knows the connection: it learns of the failure through a
    // second ACCEPT or CONNECT that carries the error.
    std::unique_ptr<Message_s> event(
        newMessage(serverSide == 1 ? ACCEPT : CONNECT, error, nullptr, 0));
    if (tracing())
        context->traceMessage(ZVN_HERE, event.get());
    return context->OnMessage(event.get());
}

bool Logical_Protocol::takeOwnMessageId(uint64_t messageId) {
    auto it = std::find(ownMessageIds.begin(), ownMessageIds.end(), messageId);
    if (it == ownMessageIds.end())
        return false;
    ownMessageIds.erase(it);
    return true;
}

char* Logical_Protocol::localTimeText(char* out) {
    static const char* const days[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    snprintf(out, 32, "%04d-%02d-%02d %02d:%02d:%02d %s", (t.tm_year + 1900) % 10000, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, days[t.tm_wday % 7]);
    return out;
}
