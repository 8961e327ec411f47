// The framing layer: the library's own message framing over a byte stream.
//
// Each message travels as one frame: a width byte L (1, 2, 4 or 8), the
// payload length N in L bytes, most significant first, then the N payload
// bytes. A writer uses the smallest width that holds N; a reader accepts any
// of the four widths for any N. As a chain layer it turns every write into one
// frame and reassembles received frames, whatever pieces they arrive in, so
// that the layer above sees one READ event per frame.
//
// A frame announcing more than maxFrameLength bytes (64 MiB unless changed)
// fails the connection with error 12. Below that bound the announced length is
// still only a claim: the payload grows as its bytes arrive, reads ask for at
// most kLargestPayloadRead bytes, and the buffer of a large frame is given
// back once the frame has gone up.
#pragma once

#include <cstdint>
#include <memory>

#include "zvn/LpBuffer.h"
#include "zvn/logical_protocol.h"

class LP_ZORVAN : public Logical_Protocol {
public:
    static constexpr uint64_t kBlockSize = 20480;
    // A payload buffer larger than this goes back to its first size once its
    // frame has gone up.
    static constexpr uint64_t kKeptPayloadSize = 1024 * 1024;
    static constexpr uint64_t kDefaultMaxFrameLength = 64ull * 1024 * 1024;
    // The error with which a bad frame head fails the layer.
    static constexpr int32_t kFrameError = 12;

    explicit LP_ZORVAN(Logical_Protocols_Shared_s* shared);
    ~LP_ZORVAN() override;

    int protocolId() override { return PROTOCOL_FAMILY_FRAMING; }
    Logical_Protocol_Type_e protocolType() override { return PROTOCOL_ZORVAN; }
    void reset() override {}
    // True when the held bytes start a frame whose head is complete (or whose
    // width byte is bad): a partial head waits for the network.
    bool haveLeftOverData() override;
    uint64_t blockSize(uint64_t requested) override;
    Context_Evaluate_e process(Message_s* message) override;
    // One frame of the data into output. 0, or 8 when it cannot be made.
    int makeMessage(const void* data, uint64_t size) override;
    const char* outputData() override;
    uint64_t outputSize() override;
    void close() override { flags = 0; }

    Context_Evaluate_e onAccepted(Message_s* message);
    Context_Evaluate_e onConnected(Message_s* message);
    Context_Evaluate_e onData(Message_s* message);
    Context_Evaluate_e onWriteComplete(Message_s* message);

    // The width a writer uses for a payload of n bytes.
    static unsigned headerWidth(uint64_t n);
    // Writes the head of a frame of n bytes (at most 9 bytes); its size.
    static unsigned writeHeader(uint64_t n, unsigned char* out);

    std::unique_ptr<ZVN_WS_BUFFER> output;
    std::unique_ptr<ZVN_WS_BUFFER> payload; // made at the first READ
    std::unique_ptr<ZVN_WS_BUFFER> leftOver;
    uint64_t expected = 0;
    // Largest payload a received frame may announce.
    uint64_t maxFrameLength = kDefaultMaxFrameLength;

private:
    Context_Evaluate_e badFrame(Message_s* message, unsigned width, uint64_t messageLength);

    bool inFrame_ = false;
};
