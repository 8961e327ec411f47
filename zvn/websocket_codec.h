// The WebSocket frame codec of the HTTP layer (RFC 6455, version 13): frames
// as bytes (heads, masking, whole frames) and the frame reader, which turns
// the bytes of a connection into complete messages, pings and closes and
// refuses frames that break the protocol or exceed the limits.
//
// The codec does no I/O and knows nothing of the connection: the layer hands
// it the bytes that arrived, acts on each step it reports (hands a message up,
// answers a ping, closes) and writes the frames it builds. The reader keeps
// the layer's frame fields (payload, left-over, kinds, mask, lengths) up to
// date through the references it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zvn/LpBuffer.h"

struct Message_s;

// WebSocket frame kinds.
enum WS_Frame_Kind_e : int32_t {
    WS_CONTINUATION = 1,
    WS_CLOSE = 2,
    WS_PING = 3,
    WS_PONG = 4,
    WS_DATA = 5,
    WS_TEXT = 6,
    WS_BINARY = 7,
};

class WebSocket_Codec {
public:
    static constexpr int kOpContinuation = 0;
    static constexpr int kOpText = 1;
    static constexpr int kOpBinary = 2;
    static constexpr int kOpClose = 8;
    static constexpr int kOpPing = 9;
    static constexpr int kOpPong = 10;
    static constexpr uint64_t kBufferSize = 20480;
    // A buffer that grew beyond this for one message is given back once the
    // message has been handled.
    static constexpr uint64_t kKeptBufferSize = 1024 * 1024;
    // Largest message (all its fragments together) the frame reader accepts; a
    // larger announced length closes the connection with status 1009.
    static constexpr uint64_t kDefaultMaxMessageSize = 16ull * 1024 * 1024;

    // The frame fields of the layer that the reader keeps: the payload being
    // assembled (made at the first frame), the received bytes not consumed
    // yet, and what the last frame head said.
    struct Frame_Fields_s {
        std::unique_ptr<ZVN_WS_BUFFER>& payload;
        std::unique_ptr<ZVN_WS_BUFFER>& leftOver;
        int32_t& recvKind;
        int32_t& recvSubtype;
        uint8_t& recvFin;
        uint64_t& payloadLength;
        int32_t& masked;
        uint8_t (&mask)[4];
        uint64_t& payloadPending;
    };

    // What one run of the reader found. NEED_INPUT: the input is used up (or
    // holds part of a frame), wantedBlock() says how much to read next.
    // MESSAGE: a complete data message is in the payload; the frames behind
    // it are kept in the left-over. PING: a ping, its payload in control();
    // the reader goes on behind it when run again. CLOSE: a close frame.
    // REFUSED: a frame that cannot be followed (logged), see refusal().
    enum class Step_e { NEED_INPUT, MESSAGE, PING, CLOSE, REFUSED };

    // The bytes one pass of the frame reader works on.
    struct Input_s {
        std::string joined; // a held frame head joined with the bytes that came now
        const char* data = nullptr;
        uint64_t size = 0;
        bool fromLeftOver = false; // data is the left-over buffer's
    };
    // Why a frame cannot be followed: the message's error and the close status
    // (error 0: the frame can be followed).
    struct Refusal_s {
        int32_t error = 0;
        uint16_t code = 0;
    };

    explicit WebSocket_Codec(Frame_Fields_s fields) : f_(fields) {}

    // Largest message the reader accepts.
    uint64_t maxMessageSize = kDefaultMaxMessageSize;

    // ---- frame writer
    // The opcode that a WS_Frame_Kind_e is written with.
    static int opcodeOf(int32_t kind);
    // One frame as bytes; masked with a random key when maskIt.
    static std::string frame(int opcode, bool fin, const void* data, uint64_t size, bool maskIt);
    // The unmasked head of a frame of size payload bytes, into the emptied out.
    static void writeHead(ZVN_LP_BUFFER& out, int32_t kind, bool fin, uint64_t size);
    // A whole frame into the emptied out, masked with a random key when
    // maskIt; 0, or -1 when no key can be had.
    static int writeFrame(ZVN_LP_BUFFER& out, int32_t kind, bool fin, bool maskIt, const void* data,
                          uint64_t size);
    // Copies n bytes from src to dst XORed with the masking key, starting at
    // key byte `phase` (the payload offset of src[0]); dst may be src.
    static void maskCopy(char* dst, const char* src, uint64_t n, const unsigned char key[4],
                         uint64_t phase);

    // ---- frame reader
    // A new connection (or a new WebSocket on it): no frame begun, nothing held.
    void restart();
    // The input of a pass: bytes held back before followed by the message's.
    void takeInput(const Message_s* message, Input_s& in);
    // Runs the reader over the input from *pos on, to the next step.
    // fromClient: the frames come from a client, which must mask them.
    Step_e next(Input_s& in, uint64_t* pos, bool fromClient);
    const Refusal_s& refusal() const { return refusal_; }
    // The read size that the reader wants after NEED_INPUT.
    uint64_t wantedBlock() const { return wanted_; }
    // The payload of the last control frame.
    const std::string& control() const { return ws_.control; }
    // Forgets a frame head held for more bytes.
    void dropHead() { ws_.head.clear(); }
    // The stream is given up: the close frame this side sends carries code.
    void refuse(uint16_t code);
    // Status of the close frame this side sends.
    uint16_t closeCode() const { return ws_.closeCode; }

private:
    struct WebSocket_State_s {
        std::string head;     // a frame head not complete yet (waits for the network)
        bool inFrame = false; // the payload of the current frame is being read
        int opcode = 0;       // of the current frame
        bool fin = false;     // of the current frame
        uint64_t frameOffset = 0;
        std::string control;       // payload of the current control frame
        bool messageOpen = false;  // a fragmented message is being joined
        uint16_t closeCode = 1000; // status of the close frame this side sends
    };
    // The input is used up: a left-over buffer is emptied.
    void inputConsumed(const Input_s& in);
    // Reads the frame head at *pos. true: *pos is past it and the frame begun.
    // false: *step holds the step (a head not complete yet waits for the
    // network; a head that breaks the protocol refuses the frame).
    bool readHead(Input_s& in, uint64_t* pos, bool fromClient, Step_e* step);
    Refusal_s checkFirstByte(unsigned char first) const;
    Refusal_s checkFrame(int opcode, bool fin, bool maskedFrame, uint64_t length,
                         bool fromClient) const;
    // The reader's state for a frame whose head was read (maskKey null when the
    // frame is not masked).
    void beginFrame(int opcode, bool fin, const unsigned char* maskKey, uint64_t length);
    // Takes what the input holds of the current frame's payload.
    void takePayload(const Input_s& in, uint64_t* pos);
    // A frame whose payload is whole: true when *step ends the run, false
    // when the reader goes on with the next frame.
    bool frameComplete(const Input_s& in, uint64_t pos, Step_e* step);
    // Decodes a complete text message "data:<type>;base64,<text>" in place.
    void decodeDataUrl();

    Frame_Fields_s f_;
    WebSocket_State_s ws_;
    Refusal_s refusal_;
    uint64_t wanted_ = kBufferSize;
};
