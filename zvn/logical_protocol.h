// One layer of a connection's protocol chain (see zvn/logical_protocols.h).
//
// A layer receives every message that travels up through it in process (its
// handler), and hands results on with passUp: to the next layer up, or, from
// the top, to the application's context. Outgoing data comes down through
// makeMessage/outputData/outputSize. Everything a layer does runs under the
// context's lock, on the thread that handles the connection's event.
#pragma once

#include <cstdint>
#include <vector>

#include "zvn/logical_protocols.h"
#include "zvn/super_context.h"

class Context_t;
class ZVN_LP_BUFFER;
struct Handle_s;
struct Message_s;

// Bits of Logical_Protocol::flags. The chain itself tests only ESTABLISHED and
// ANNOUNCED; the others are the concrete layers' own.
enum Logical_Protocol_Flag_e : uint32_t {
    LPF_CLOSE_SENT = 0x01,  // the layer has written its closing message
    LPF_BUSY = 0x02,        // a request or frame is being handled; write completions are swallowed
    LPF_HANDSHAKE = 0x04,   // a handshake is pending
    LPF_ESTABLISHED = 0x08, // the layer's connection is up
    LPF_ANNOUNCED = 0x10,   // the application has had the ACCEPT or CONNECT of this connection
};

class Logical_Protocol {
public:
    explicit Logical_Protocol(Logical_Protocols_Shared_s* shared);
    Logical_Protocol(const Logical_Protocol&) = delete;
    Logical_Protocol& operator=(const Logical_Protocol&) = delete;
    virtual ~Logical_Protocol();

    // The layer family: 1 TLS, 2 HTTP/WebSocket, 5 framing.
    virtual int protocolId() = 0;
    // The entry kind the layer stands for now.
    virtual Logical_Protocol_Type_e protocolType() = 0;
    // A network error or an empty read arrived: drop partial input.
    virtual void reset() = 0;
    // True only when the layer holds received bytes that it can make progress
    // with without a network read (bytes that may complete a unit, or show an
    // error). Bytes that only wait for more input (a partial header) do not
    // count: the chain would otherwise hand them back again and again.
    virtual bool haveLeftOverData() = 0;
    // The size the layers below must read so that this layer gets requested bytes.
    virtual uint64_t blockSize(uint64_t requested) = 0;
    // The layer's handler of every message that reaches it.
    virtual Context_Evaluate_e process(Message_s* message) = 0;
    // Turns outgoing data into the layer's output; 0 or an error code.
    virtual int makeMessage(const void* data, uint64_t size) = 0;
    virtual const char* outputData() = 0;
    virtual uint64_t outputSize() = 0;
    // makeMessage for the layer that writes to the handle itself: it may leave
    // the last *tailSize bytes of the message out of its output and point *tail
    // at them instead (in data, so valid while the write runs); the write then
    // copies them once, behind the output. The default builds the whole output.
    virtual int makeMessageSplit(const void* data, uint64_t size, const void** tail,
                                 uint64_t* tailSize) {
        *tail = nullptr;
        *tailSize = 0;
        return makeMessage(data, size);
    }
    // Before the layer is deleted, and when the layer ends the connection itself.
    virtual void close() = 0;

    // ---- services for the concrete layers ----

    // Entry of a message into this layer: swallows the completion of an I/O the
    // layer posted during its handshake, else runs process.
    Context_Evaluate_e receive(Message_s* message);
    // Hands the message to the next layer up, or to the application.
    Context_Evaluate_e passUp(Message_s* message);
    // A stand-alone message of the layer's handle: the bytes are not copied and
    // stay the caller's. Delete it with delete.
    Message_s* newMessage(int32_t type, int32_t error, const void* data, uint64_t size);
    // The fields newMessage sets, on a message made already.
    void fillEvent(Message_s* m, int32_t type, int32_t error, const void* data, uint64_t size);
    // newMessage, passUp, delete (the record is kept for the thread's next event).
    Context_Evaluate_e passUpEvent(int32_t type, int32_t error, const void* data, uint64_t size);
    // Passes the buffer's bytes up as a READ, then empties the buffer.
    Context_Evaluate_e passUpBuffer(ZVN_LP_BUFFER* buffer);
    // Reads currentBlockSize bytes below (and left-over of) this layer:
    // EVALUATE_WAIT, or the failure of message with the read's error.
    Context_Evaluate_e requestRead(Message_s* message);
    // blockSize, remembered in currentBlockSize.
    uint64_t computeBlockSize(uint64_t requested);
    // Runs the layer on its own held bytes (an empty READ).
    Context_Evaluate_e readLeftOver();
    // The layer failed: the application gets the failing message (connection
    // not announced yet) or a fresh ACCEPT/CONNECT carrying the error.
    Context_Evaluate_e fail(Message_s* message, int32_t error);
    // Removes the id from ownMessageIds: true when it was there.
    bool takeOwnMessageId(uint64_t messageId);
    // Whether this layer sits next to the network in its chain: what it writes
    // goes to the handle as it is.
    bool atBottom() const { return owner != nullptr && owner->isBottom(this); }
    // "YYYY-MM-DD hh:mm:ss www" (local time, lower-case weekday) into out (32 bytes).
    static char* localTimeText(char* out);

    // Payload reads of a large frame ask for at most this much at a time: a
    // frame's announced length is no reason to hold a large read buffer.
    static constexpr uint64_t kLargestPayloadRead = 256 * 1024;

    uint64_t currentBlockSize = 0;
    Logical_Protocols_Shared_s* shared;
    Handle_s* handle;
    Logical_Protocols* owner;
    Context_t* context;
    int32_t serverSide = 0;
    uint32_t flags = 0;
    uint8_t failed = 0;
    // Reads and writes this layer posted while it was not established.
    std::vector<uint64_t> ownMessageIds;
};
