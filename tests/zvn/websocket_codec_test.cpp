// The WebSocket codec alone, without a connection: frames written and read
// back, masks (also split across reads), fragments joined around control
// frames, the frames the reader refuses and the limits on what a peer may
// announce, and the "data:" payloads it decodes.
#include "zvn/websocket_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/ws_peer.h"
#include "zvn/logical_protocol.h"
#include "zvn/message.h"

namespace {

using Step = WebSocket_Codec::Step_e;

// One step the codec reported. Steps other than MESSAGE and PING are recorded with empty bytes.
struct Event {
    Step step;
    std::string bytes; // a message's payload, a ping's payload
};

// The reader with the frame fields a layer would give it, driven the way the
// layer drives it: every step of one read, then the frames kept behind a
// message (the left-over), until the reader wants more bytes.
class Reader {
    // A completed read that carries bytes.
    struct Read_s {
        explicit Read_s(const std::string& bytes) {
            // An empty read still gets a one-byte buffer; bytesTransferred_ stays 0, so that byte
            // does not count as input.
            message.setBuffer(bytes.empty() ? 1 : bytes.size());
            if (!bytes.empty())
                std::memcpy(message.buffer_, bytes.data(), bytes.size());
            message.bytesTransferred_ = bytes.size();
        }
        // The message is a plain member and not taken from a pool, so its buffer is released here.
        // The object must live until the codec is done with the input.
        ~Read_s() { message.freeBuffer(); }
        Message_s message;
    };

public:
    // The codec works on this object's own fields, which is why tests can read recvKind or
    // payloadPending after a read. The order of the list is the codec's, and a copied Reader would
    // leave its codec tied to the original's fields.
    Reader()
        : codec({payload, leftOver, recvKind, recvSubtype, recvFin, payloadLength, masked, mask,
                 payloadPending}) {}

    // Feeds one read to the codec and returns what came of it. Partial frames carry over to the
    // next call on the same Reader, so a test can split a frame over several calls.
    std::vector<Event> read(const std::string& bytes) {
        std::vector<Event> events;
        Read_s arrived(bytes);
        Message_s nothing;
        const Message_s* message = &arrived.message;
        for (;;) {
            WebSocket_Codec::Input_s in;
            codec.takeInput(message, in);
            // Later rounds pass an empty message, so the arrived bytes are not taken twice and the
            // left-over is the remaining source of input.
            message = &nothing;
            uint64_t pos = 0;
            Step step;
            // A ping does not end the run: its payload is copied at once, before a later control
            // frame can replace it, and the same input goes on from pos.
            while ((step = codec.next(in, &pos, fromClient)) == Step::PING)
                events.push_back({step, codec.control()});
            // NEED_INPUT, CLOSE and REFUSED end the run, so they appear only as the last event.
            if (step != Step::MESSAGE) {
                events.push_back({step, ""});
                return events;
            }
            events.push_back({step, std::string(payload->data, payload->length)});
            // Empties the payload once it is copied, so that the next message does not get
            // appended to this one.
            payload->discardAndReserve(0);
            // A message step stops in the middle of the input and keeps the remaining frames in
            // leftOver. Another round is needed as long as some are there.
            if (leftOver->length == 0 || !followLeftOver)
                return events;
        }
    }

    // The payloads of the messages among the events.
    static std::vector<std::string> messages(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.step == Step::MESSAGE)
                out.push_back(e.bytes);
        return out;
    }

    // Starts null and is never allocated by this class; the codec sets it up through its reference
    // before it reports a message.
    std::unique_ptr<ZVN_WS_BUFFER> payload;
    std::unique_ptr<ZVN_WS_BUFFER> leftOver = std::make_unique<ZVN_WS_BUFFER>(20480);
    int32_t recvKind = 0;
    int32_t recvSubtype = 0;
    uint8_t recvFin = 0;
    uint64_t payloadLength = 0;
    int32_t masked = 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    uint64_t payloadPending = 0;
    // Declared behind the fields it refers to, so they are constructed before it and destroyed
    // after it.
    WebSocket_Codec codec;
    // Handed to each next() call. It decides whether frames must be masked: those from a client
    // must be, a server's come unmasked.
    bool fromClient = true;
    // Off: a run ends with the first message, as when the application has
    // not asked for its next read yet.
    bool followLeftOver = true;
};

std::string written(const ZVN_LP_BUFFER& buffer) {
    return std::string(buffer.data, buffer.length);
}

TEST(WebSocketCodecWriter, HeadSizesFollowThePayloadLength) {
    struct Case {
        uint64_t size;
        size_t head;
        std::string lengthBytes;
    };
    // Values on both sides of each change of form: up to 125 the length sits in the second byte,
    // 0x7E announces two more bytes and 0x7F eight, highest byte first. 65536 is thus 7F and then
    // 00 00 00 00 00 01 00 00. Texts with zero bytes need an explicit count, or the string would
    // end at the first zero.
    const Case cases[] = {{0, 2, std::string("\x00", 1)},
                          {125, 2, "\x7D"},
                          {126, 4, std::string("\x7E\x00\x7E", 3)},
                          {65535, 4, "\x7E\xFF\xFF"},
                          {65536, 10, std::string("\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 9)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string payload(c.size, 'p');
        const std::string frame =
            WebSocket_Codec::frame(WebSocket_Codec::kOpBinary, true, payload.data(), c.size, false);
        ASSERT_EQ(frame.size(), c.head + c.size);
        // 0x82 is the fin bit 0x80 plus opcode 2 for binary.
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82);
        EXPECT_EQ(frame.substr(1, c.head - 1), c.lengthBytes);
        EXPECT_EQ(frame.substr(c.head), payload);

        // The layer's own writers give the same bytes for the same frame.
        ZVN_HTTP_MESSAGE out;
        WebSocket_Codec::writeHead(out, WS_BINARY, true, c.size);
        EXPECT_EQ(written(out), frame.substr(0, c.head));
        // The same buffer is used again after writeHead, so this also shows that writeFrame
        // replaces earlier content instead of appending to it.
        ASSERT_EQ(WebSocket_Codec::writeFrame(out, WS_BINARY, true, false, payload.data(), c.size),
                  0);
        EXPECT_EQ(written(out), frame);
    }
}

TEST(WebSocketCodecWriter, KindsAndFinChooseTheFirstByte) {
    struct Case {
        int32_t kind;
        bool fin;
        unsigned char first;
    };
    // The low four bits are the opcode and 0x80 is the fin bit. WS_DATA and WS_CONTINUATION both
    // write opcode 0, so a text or binary message has to begin with WS_TEXT or WS_BINARY.
    const Case cases[] = {{WS_TEXT, true, 0x81},  {WS_BINARY, true, 0x82},
                          {WS_DATA, false, 0x00}, {WS_CONTINUATION, true, 0x80},
                          {WS_CLOSE, true, 0x88}, {WS_PING, true, 0x89},
                          {WS_PONG, true, 0x8A}};
    for (const Case& c : cases) {
        ZVN_HTTP_MESSAGE out;
        WebSocket_Codec::writeHead(out, c.kind, c.fin, 3);
        ASSERT_EQ(out.length, 2u);
        EXPECT_EQ(static_cast<unsigned char>(out.data[0]), c.first) << c.kind;
    }
}

TEST(WebSocketCodecWriter, MaskedFramesReadBackAsWritten) {
    const std::string payload = vo_test::seeded_bytes(70000, 7);
    // An empty payload and one size for each of the three length forms.
    for (uint64_t size : {uint64_t(0), uint64_t(5), uint64_t(126), uint64_t(70000)}) {
        SCOPED_TRACE(size);
        ZVN_HTTP_MESSAGE out;
        ASSERT_EQ(WebSocket_Codec::writeFrame(out, WS_BINARY, true, true, payload.data(), size), 0);
        EXPECT_NE(static_cast<unsigned char>(out.data[1]) & 0x80, 0) << "the mask bit";
        const std::string frame =
            WebSocket_Codec::frame(WebSocket_Codec::kOpBinary, true, payload.data(), size, true);
        // The two frames are compared by size alone. Their content is checked by reading both
        // back, which works whatever key each one carries.
        EXPECT_EQ(frame.size(), out.length);

        for (const std::string& bytes : {written(out), frame}) {
            Reader reader;
            const std::vector<Event> events = reader.read(bytes);
            if (size == 0) {
                // An empty message is not handed up (an empty READ means the end).
                EXPECT_TRUE(Reader::messages(events).empty());
                continue;
            }
            ASSERT_EQ(Reader::messages(events).size(), 1u);
            EXPECT_EQ(Reader::messages(events)[0], payload.substr(0, size));
            EXPECT_EQ(reader.masked, 1);
        }
    }
}

// The last argument of maskCopy is the offset of the part within the payload and selects the key
// byte to start with. A second part at offset 5 begins with key[1], because 5 % 4 is 1.
TEST(WebSocketCodecWriter, MaskCopyFollowsThePhase) {
    const unsigned char key[4] = {1, 2, 3, 4};
    // 37 is no multiple of 4 or 8, so a tail remains after any run of whole words.
    const std::string plain = vo_test::seeded_bytes(37, 3);
    std::string whole(plain.size(), '\0');
    WebSocket_Codec::maskCopy(whole.data(), plain.data(), plain.size(), key, 0);
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(whole[i]),
                  static_cast<unsigned char>(plain[i] ^ key[i % 4]));
    // The same bytes masked in two parts, the second at its own offset.
    for (size_t cut = 1; cut < plain.size(); ++cut) {
        std::string parts(plain);
        // Source and target are the same here, so masking in place must work as well.
        WebSocket_Codec::maskCopy(parts.data(), parts.data(), cut, key, 0);
        WebSocket_Codec::maskCopy(parts.data() + cut, parts.data() + cut, plain.size() - cut, key,
                                  cut);
        ASSERT_EQ(parts, whole) << cut;
    }
}

TEST(WebSocketCodecReader, FrameFieldsDescribeTheLastFrame) {
    Reader reader;
    const std::vector<Event> events = reader.read(vo_test::ws_frame(1, "hello", true));
    ASSERT_EQ(Reader::messages(events), std::vector<std::string>{"hello"});
    // recvKind says how the frame counts in the stream, WS_DATA for a first data frame, while
    // recvSubtype keeps the opcode, 1 for text.
    EXPECT_EQ(reader.recvKind, WS_DATA);
    EXPECT_EQ(reader.recvSubtype, 1);
    EXPECT_EQ(reader.recvFin, 1);
    EXPECT_EQ(reader.payloadLength, 5u);
    EXPECT_EQ(reader.payloadPending, 0u);
    EXPECT_EQ(reader.masked, 1);
    // The key is kept as it came in the frame; these are the four bytes ws_frame puts there.
    EXPECT_EQ(std::memcmp(reader.mask, "\x37\xFA\x21\x3D", 4), 0);

    reader.read(vo_test::ws_frame(2, "bin", true));
    EXPECT_EQ(reader.recvSubtype, 2);
}

TEST(WebSocketCodecReader, AFrameSplitAnywhereIsDeliveredOnceWhole) {
    // Splits inside the head, inside the masking key and inside the payload.
    const std::string payload = vo_test::seeded_bytes(300, 11);
    // 300 bytes need the two-byte length, so the frame is 2 + 2 + 4 + 300 = 308 bytes and the cuts
    // run from 1 to 307. Cuts below 4 fall inside the head and 5 to 7 inside the key.
    const std::string frame = vo_test::ws_frame(2, payload, true);
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        Reader reader;
        std::vector<Event> first = reader.read(frame.substr(0, cut));
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].step, Step::NEED_INPUT);
        EXPECT_EQ(reader.leftOver->length, 0u) << "a part is never held as left-over";
        // Just the rest is passed, so the codec must itself have kept what it parsed or stored
        // from the first part, including the mask position within the payload.
        std::vector<Event> rest = reader.read(frame.substr(cut));
        ASSERT_EQ(Reader::messages(rest), std::vector<std::string>{payload});
    }
}

TEST(WebSocketCodecReader, AnIncompletePayloadAsksForWhatIsMissing) {
    Reader reader;
    // A head that announces 600000 bytes, followed by the first 1000 of them.
    const std::string head = vo_test::ws_masked_head(600000, 2);
    std::vector<Event> events = reader.read(head + std::string(1000, '\0'));
    ASSERT_EQ(events.back().step, Step::NEED_INPUT);
    EXPECT_EQ(reader.payloadPending, 599000u);
    // The wanted block is what is missing, capped at kLargestPayloadRead. After 598990 more bytes,
    // 10 are missing and the cap no longer matters.
    EXPECT_EQ(reader.codec.wantedBlock(), Logical_Protocol::kLargestPayloadRead);
    events = reader.read(std::string(598990, '\0'));
    EXPECT_EQ(reader.codec.wantedBlock(), 10u);
    events = reader.read(std::string(10, '\0'));
    ASSERT_EQ(Reader::messages(events).size(), 1u);
    EXPECT_EQ(Reader::messages(events)[0].size(), 600000u);
}

TEST(WebSocketCodecReader, FramesInOneReadAreDeliveredOneByOne) {
    Reader reader;
    // Three whole frames and the start of a fourth message in one read. Each message step leaves
    // the frames behind it as left-over, which read() follows until the codec asks for more.
    const std::vector<Event> events =
        reader.read(vo_test::ws_frame(1, "one", true) + vo_test::ws_frame(1, "two", true) +
                    vo_test::ws_frame(2, "three", true) + vo_test::ws_frame(1, "fo", true, false));
    EXPECT_EQ(Reader::messages(events), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(events.back().step, Step::NEED_INPUT) << "the fragment waits for its end";
    // Opcode 0 with the fin bit completes "fo" from the earlier read, so fragments are joined
    // across reads too.
    EXPECT_EQ(Reader::messages(reader.read(vo_test::ws_frame(0, "ur", true))),
              std::vector<std::string>{"four"});
}

TEST(WebSocketCodecReader, FragmentsAreJoinedAroundControlFrames) {
    Reader reader;
    const std::vector<Event> events = reader.read(
        vo_test::ws_frame(1, "Hel", true, false) + vo_test::ws_frame(9, "are you there", true) +
        vo_test::ws_frame(10, "pong", true) + vo_test::ws_frame(0, "lo, ", true, false) +
        vo_test::ws_frame(0, "world", true));
    // Five frames give two events: the ping comes up at once, between the fragments, and must not
    // disturb the text collected so far.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].step, Step::PING);
    EXPECT_EQ(events[0].bytes, "are you there");
    EXPECT_EQ(events[1].step, Step::MESSAGE) << "pongs are dropped";
    EXPECT_EQ(events[1].bytes, "Hello, world");
    // recvKind describes the last frame, here a continuation, whereas recvSubtype stays at the
    // opcode of the first fragment.
    EXPECT_EQ(reader.recvKind, WS_CONTINUATION);
    EXPECT_EQ(reader.recvSubtype, 1) << "the message's own kind";
}

TEST(WebSocketCodecReader, ACloseFrameEndsTheRun) {
    Reader reader;
    // The close payload 03 E8 is the status 1000 (3 * 256 + 232), highest byte first. The frame
    // behind the close is never delivered.
    const std::vector<Event> events =
        reader.read(vo_test::ws_frame(1, "last", true) + vo_test::ws_frame(8, "\x03\xE8", true) +
                    vo_test::ws_frame(1, "after", true));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, "last");
    EXPECT_EQ(events[1].step, Step::CLOSE);
    EXPECT_EQ(reader.recvKind, WS_CLOSE);
    EXPECT_EQ(reader.leftOver->length, 0u) << "the close frame is consumed once";
    // The close payload stays available through control(), the same call that gives a ping's
    // payload.
    EXPECT_EQ(reader.codec.control(), std::string("\x03\xE8"));
}

TEST(WebSocketCodecReader, FramesThatCannotBeFollowedAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        bool fromClient;
        int32_t error;
        uint16_t code;
    };
    // One byte more than the 125 a control frame may carry.
    const std::string big(126, 'x');
    // Each row gives the bytes, the error and the close status. Broken framing is expected to give
    // 1002 and an impossible length 1009. In the last row 0xFF is the mask bit plus the eight-byte
    // length form, and 0x80 as the first length byte announces 2^63 bytes; "kkkk" serves as the
    // key.
    const Case cases[] = {
        {"reserved bit", vo_test::ws_frame(1, "x", true, true, 4), true, 6, 1002},
        {"unknown opcode", vo_test::ws_frame(3, "x", true), true, 3, 1002},
        {"unmasked from a client", vo_test::ws_frame(1, "x", false), true, 3, 1002},
        {"long control frame", vo_test::ws_frame(9, big, true), true, 3, 1002},
        {"fragmented control frame", vo_test::ws_frame(9, "x", true, false), true, 3, 1002},
        {"continuation without a message", vo_test::ws_frame(0, "x", true), true, 3, 1002},
        {"new message inside a fragmented one",
         vo_test::ws_frame(1, "a", true, false) + vo_test::ws_frame(1, "b", true), true, 3, 1002},
        {"length with the top bit", "\x82\xFF\x80" + std::string(7, '\0') + "kkkk", true, 6, 1009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        reader.fromClient = c.fromClient;
        const std::vector<Event> events = reader.read(c.bytes);
        // The last event is checked, because a refusal ends the run whatever came before it.
        ASSERT_EQ(events.back().step, Step::REFUSED);
        EXPECT_EQ(reader.codec.refusal().error, c.error);
        EXPECT_EQ(reader.codec.refusal().code, c.code);
    }
    // A server's frames come unmasked.
    Reader client;
    // The same kind of unmasked frame that is refused from a client is accepted in this role.
    client.fromClient = false;
    EXPECT_EQ(Reader::messages(client.read(vo_test::ws_frame(1, "ok", false))),
              std::vector<std::string>{"ok"});
}

TEST(WebSocketCodecReader, MessagesBeyondTheLimitAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        bool refused;
    };
    // The limit applies to the whole message, not to a single frame: 60 + 40 bytes pass and 60 +
    // 41 do not. The refused cases end in a bare head without its payload, so the refusal has to
    // come from the announced length alone.
    const Case cases[] = {
        {"exactly the limit", vo_test::ws_frame(2, std::string(100, 'a'), true), false},
        {"one byte more", vo_test::ws_masked_head(101, 2), true},
        {"fragments within the limit",
         vo_test::ws_frame(2, std::string(60, 'a'), true, false) +
             vo_test::ws_frame(0, std::string(40, 'b'), true),
         false},
        {"fragments beyond it",
         vo_test::ws_frame(2, std::string(60, 'a'), true, false) + vo_test::ws_masked_head(41, 0),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        // Set before the first read, since the length is checked as soon as a head is parsed.
        reader.codec.maxMessageSize = 100;
        const std::vector<Event> events = reader.read(c.bytes);
        if (!c.refused) {
            ASSERT_EQ(Reader::messages(events).size(), 1u);
            EXPECT_EQ(Reader::messages(events)[0].size(), 100u);
            continue;
        }
        ASSERT_EQ(events.back().step, Step::REFUSED);
        EXPECT_EQ(reader.codec.refusal().error, 6);
        EXPECT_EQ(reader.codec.refusal().code, 1009);
        EXPECT_LT(reader.payload->capacity, 1024u * 1024u) << "nothing reserved for the claim";
    }
}

TEST(WebSocketCodecReader, RefusingDropsWhatIsHeldAndSetsTheCloseStatus) {
    Reader reader;
    // Stops the run after "a", so the frame with "b" is still held when refuse() is called.
    reader.followLeftOver = false;
    EXPECT_EQ(reader.codec.closeCode(), 1000);
    reader.read(vo_test::ws_frame(1, "a", true) + vo_test::ws_frame(1, "b", true));
    ASSERT_GT(reader.leftOver->length, 0u) << "left-over kept by the message step";
    // Called from outside the reading steps: it drops the left-over and makes 1009 the close
    // status until restart() brings back the normal 1000.
    reader.codec.refuse(1009);
    EXPECT_EQ(reader.codec.closeCode(), 1009);
    EXPECT_EQ(reader.leftOver->length, 0u);
    reader.codec.restart();
    EXPECT_EQ(reader.codec.closeCode(), 1000);
    EXPECT_EQ(reader.payloadPending, 0u);
}

TEST(WebSocketCodecReader, DataUrlTextMessagesAreDecoded) {
    const std::string prefix = "data:text/plain;base64,";
    struct Case {
        const char* what;
        int opcode;
        std::string text;
        std::string delivered;
    };
    // "data:" and 50 letters put the ";base64," marker at offset 55. In the ordinary prefix it
    // stands at offset 15, within reach of the search.
    const std::string farType = "data:" + std::string(50, 't') + ";base64,SGVsbG8=";
    // Decoding takes a text message that starts with "data:", has the marker near enough and
    // carries valid Base64. Where one of these fails, the message is delivered unchanged and not
    // refused.
    const Case cases[] = {
        {"text", 1, prefix + "SGVsbG8sIHdvcmxk", "Hello, world"},
        {"binary stays as it came", 2, prefix + "SGVsbG8=", prefix + "SGVsbG8="},
        {"marker beyond offset 49", 1, farType, farType},
        {"text that is no Base64", 1, prefix + "!!!!", prefix + "!!!!"},
        {"no data prefix", 1, "text/plain;base64,SGVsbG8=", "text/plain;base64,SGVsbG8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        EXPECT_EQ(Reader::messages(reader.read(vo_test::ws_frame(c.opcode, c.text, true))),
                  std::vector<std::string>{c.delivered});
    }
    // Nothing behind the marker: an empty message, which is not handed up.
    Reader reader;
    // The decoded payload is empty, so no message event appears although the frame itself carried
    // 23 bytes.
    EXPECT_TRUE(Reader::messages(reader.read(vo_test::ws_frame(1, prefix, true))).empty());
}

} // namespace
