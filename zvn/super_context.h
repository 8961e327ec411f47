// The root of the application's connection contexts: the context id, the four
// operations that the protocol chain and the engine call on every context, and
// the trace records that print the context's address and id.
#pragma once

#include <atomic>
#include <cstdint>

// Result of every event handler (Context_t::OnMessage) and of every protocol
// layer: what the engine does with the context once the event has been handled.
enum Context_Evaluate_e : int32_t {
    EVALUATE_DONE = 0,  // handled; keep the connection
    EVALUATE_CLOSE = 1, // close the context
    EVALUATE_ERROR = 2, // close the context after an error
    EVALUATE_WAIT = 3,  // keep the connection and wait for further I/O
};

struct Message_s;
struct Handle_s;

class Super_Context {
public:
    Super_Context() = default;
    Super_Context(const Super_Context&) = delete;
    Super_Context& operator=(const Super_Context&) = delete;
    virtual ~Super_Context();

    virtual bool closeHandle(uint64_t handleId, bool force) = 0;
    virtual int postRead(Handle_s* handle, uint64_t* messageId, uint64_t size) = 0;
    virtual int postWrite(Handle_s* handle, uint64_t* messageId, const void* data,
                          uint64_t size) = 0;
    // A write of head followed by tail (a frame's head and its payload). This
    // one joins them and calls postWrite; a context with a write path of its
    // own copies them once into its message. A class that replaces postWrite
    // replaces this one too (or calls this one), or writes pass it by.
    virtual int postWriteJoined(Handle_s* handle, uint64_t* messageId, const void* head,
                                uint64_t headSize, const void* tail, uint64_t tailSize);
    virtual Context_Evaluate_e OnMessage(Message_s* message) = 0;

    // The context id; 0 while the context is free.
    uint64_t id() const { return id_.load(std::memory_order_acquire); }

    // Trace records of this context (written only when the caller has tested the
    // trace flags): a completed message (its handle looked up through the
    // message's owner), the same with a printf text as data, one I/O record, and
    // one request record of a read (no data) or a write (the bytes written).
    void traceMessage(const char* source, int line, Message_s* message);
    void traceMessageText(const char* source, int line, Message_s* message, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void traceIo(const char* source, int line, int32_t type, int32_t ioResult, uint64_t size,
                 const void* data, uint64_t messageId, Handle_s* handle);
    void traceRequest(const char* source, int line, uint64_t handleId, uint64_t messageId,
                      int32_t type, uint64_t size, const void* data);

protected:
    void setId(uint64_t id) { id_.store(id, std::memory_order_release); }

private:
    // Read by the pool's look-ups under the pool's shared lock while a close
    // (under the context's own lock) clears it.
    std::atomic<uint64_t> id_{0};
};
