// Packing and unpacking of fingerprint templates: the wire format, every refusal with its
// codes and texts, and the Base64 edge cases.
#include "sources/fingerprint/Codifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs Codifier through gtest in both directions and holds each outcome to exact bytes, codes and
// texts. The pack and unpack helpers call it on buffers of a chosen size and check the buffer
// contract, while encode and decode go through Base64 alone, so that a test can pack a text,
// decode it to bytes, alter the header or stream and code it again for unpack. Failures are read
// back from one shared status record, which tests clear before a new case so that an older report
// cannot satisfy the check.
class CodifierTest : public ::testing::Test {
protected:
    // The codifier keeps reporting into this object, so status is declared first and is reset by
    // assignment, which leaves its address unchanged.
    Exec_Status_s status{};
    Codifier codifier{&status};

    // Packs text with the given capacity; the buffer has one character more for the NUL.
    bool pack(const std::string& text, std::string& value, size_t capacity = 4096) {
        // The extra character also gives a capacity of 0 a valid out[0], which the failure branch
        // reads. The '#' fill makes a missing NUL visible.
        std::vector<char> out(capacity + 1, '#');
        size_t cap = capacity;
        bool ok = codifier.pack(text.data(), text.size(), out.data(), cap);
        if (ok) {
            EXPECT_LE(cap, capacity);
            EXPECT_EQ(out[cap], '\0') << "the text must be followed by a NUL";
            value.assign(out.data(), cap);
        } else {
            EXPECT_EQ(cap, capacity) << "a failure leaves the capacity unchanged";
            EXPECT_EQ(out[0], '\0');
        }
        return ok;
    }

    // Assigns text only on success, so after a refusal the caller still sees its old content.
    bool unpack(const std::string& type, const std::string& value, std::string& text,
                size_t room = 0) {
        // A room of 0 means "choose one", so a caller cannot ask for an output of no bytes and
        // passes at least 1. A packed value of 36 characters gets 36 * 3 / 2 + 16 = 70 bytes; a
        // text that compresses well can need more, and then the room must be given.
        if (room == 0)
            room = value.size() * 3 / 2 + 16;
        // Guard bytes after the room catch writes past it.
        std::vector<char> out(room + 8, '#');
        // The codifier is told only about the room, not about the 8 guard bytes behind it.
        size_t cap = room;
        bool ok = codifier.unpack(type.c_str(), value.data(), value.size(), out.data(), cap);
        for (size_t i = room; i < room + 8; ++i)
            EXPECT_EQ(out[i], '#') << "written past the output at " << i;
        if (ok) {
            EXPECT_LE(cap, room);
            text.assign(out.data(), cap);
        }
        return ok;
    }

    std::vector<unsigned char> decode(const std::string& value) {
        // The added byte keeps the vector from being empty when the value is empty, so data()
        // points at real storage.
        std::vector<unsigned char> bytes(Codifier::decodedRoom(value.size()) + 1);
        size_t cap = bytes.size();
        EXPECT_TRUE(codifier.decodeBase64(value.data(), value.size(), bytes.data(), cap));
        bytes.resize(cap);
        return bytes;
    }

    std::string encode(const std::vector<unsigned char>& bytes) {
        // The capacity is exactly the computed length, so success here also shows that
        // encodedLength is large enough. Any byte sequence can be coded, including headers that
        // pack itself would not produce.
        std::string text(Codifier::encodedLength(bytes.size()), '\0');
        size_t cap = text.size();
        EXPECT_TRUE(codifier.encodeBase64(bytes.data(), bytes.size(), text.data(), cap));
        text.resize(cap);
        return text;
    }

    // The report's own text: what follows "message: " in the record's log line.
    std::string reportText() const {
        const std::string line = status.message;
        const size_t at = line.find("message: ");
        // 9 is the length of "message: ". A line without that marker gives an empty text, which
        // then fails the caller's prefix check.
        return at == std::string::npos ? std::string() : line.substr(at + 9);
    }

    void expectReport(int comCode, int retCode, const std::string& message) {
        EXPECT_EQ(status.comCode, comCode);
        EXPECT_EQ(status.retCode, retCode);
        // The record holds the whole log line; the report's text ends it.
        const std::string line = status.message;
        const std::string tail = "message: " + message;
        EXPECT_GE(line.size(), tail.size()) << line;
        // EXPECT_GE does not end the function, so the condition is needed: with a shorter line the
        // subtraction would wrap around and substr would throw.
        if (line.size() >= tail.size()) {
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        }
    }
};

std::string templateLikeText(size_t n, unsigned seed) {
    // Text templates are printable and repetitive; a small alphabet with runs reproduces that.
    std::mt19937 rng(seed);
    // The fixed seed makes the text the same in every run. Runs of 1 to 4 equal characters can
    // overshoot n by up to 3, which the final resize cuts off.
    std::string s;
    while (s.size() < n) {
        char c = "AQgwBRhxCSiy-_"[rng() % 14];
        s.append(1 + rng() % 4, c);
    }
    s.resize(n);
    return s;
}

// One generator step is used for each byte, so with the same seed a shorter result is a prefix of
// a longer one. TextLimitOf4096Characters depends on this to rebuild its last good text.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Writes the low byte first on any machine. Going through uint32_t gives negative values their
// two's complement pattern: -5 becomes FB FF FF FF.
void setInt32(std::vector<unsigned char>& b, size_t at, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(u >> (8 * i));
}

TEST_F(CodifierTest, WorkedExampleAbc) {
    std::string value;
    ASSERT_TRUE(pack("abc", value));
    EXPECT_EQ(value, "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn");

    // Two little-endian lengths open the 16-byte header: 11 bytes of stream and 3 bytes of text,
    // followed by 8 zero bytes. The stream starts at 0x78, making 27 bytes in all, which Base64
    // turns into 36 characters without padding.
    const std::vector<unsigned char> expected = {
        11, 0, 0,    0,    3,    0,    0,    0,    0,    0,    0,    0,    0,   0,
        0,  0, 0x78, 0xDA, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27};
    EXPECT_EQ(decode(value), expected);

    std::string text;
    ASSERT_TRUE(unpack("Z", value, text));
    EXPECT_EQ(text, "abc");
}

TEST_F(CodifierTest, CodingTypeIsRecognisedByItsFirstCharacter) {
    std::string text;
    ASSERT_TRUE(unpack("N", "abc", text));
    EXPECT_EQ(text, "abc");
    ASSERT_TRUE(unpack("Zip", "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn", text));
    EXPECT_EQ(text, "abc");
    ASSERT_TRUE(unpack("Nothing", "raw text", text));
    EXPECT_EQ(text, "raw text");

    // The match is case sensitive, and an empty type is refused like an unknown letter. The value
    // itself is good, so only the type can cause the refusal.
    for (const char* bad : {"X", "z", "n", ""}) {
        status = {};
        EXPECT_FALSE(unpack(bad, "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn", text)) << bad;
        expectReport(1, 999077,
                     std::string("the compression type of fingerprint is invalid: '") + bad + "'");
    }
    status = {};
    size_t cap = 10;
    char out[10];
    // Called directly because the helper takes a std::string, which cannot be built from a null
    // pointer. The report shows a null type as an empty one.
    EXPECT_FALSE(codifier.unpack(nullptr, "abc", 3, out, cap));
    expectReport(1, 999077, "the compression type of fingerprint is invalid: ''");
}

TEST_F(CodifierTest, PlainValueMustFitTheOutput) {
    std::string text;
    // A plain value is not decoded, yet it goes through the same kind of size check: 6 characters
    // do not fit in 4.
    EXPECT_FALSE(unpack("N", "abcdef", text, 4));
    expectReport(2, 3,
                 "the size of the decoded message is bigger than the return area, allocated: 4, "
                 "decompressed size: 6");
}

TEST_F(CodifierTest, RoundTripsUpToTheTextLimit) {
    struct Case {
        std::string name;
        std::string text;
    };
    // The text may be longer than the 4096 characters of the packed value as long as it
    // compresses: the 6000 character template does. The case with NUL bytes gives its length of 6
    // explicitly, since the literal would otherwise end at the first NUL.
    std::vector<Case> cases = {{"empty", ""},
                               {"one", "x"},
                               {"two", "xy"},
                               {"nul bytes", std::string("a\0b\0\0c", 6)},
                               {"template 400", templateLikeText(400, 1)},
                               {"template 2000", templateLikeText(2000, 2)},
                               {"template 6000", templateLikeText(6000, 3)},
                               {"random 1000", randomBytes(1000, 4)},
                               {"random 3000", randomBytes(3000, 5)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status = {};
        std::string value;
        ASSERT_TRUE(pack(c.text, value)) << status.message;
        EXPECT_LE(value.size(), 4096u);
        EXPECT_EQ(value.size() % 4, 0u);

        // The header and the stream as another zlib user reads them.
        auto bytes = decode(value);
        ASSERT_GE(bytes.size(), 16u);
        int32_t clen, tlen;
        // memcpy avoids an unaligned read but takes the host's byte order, so the comparison
        // presumes a little-endian machine.
        std::memcpy(&clen, bytes.data(), 4);
        std::memcpy(&tlen, bytes.data() + 4, 4);
        EXPECT_EQ(static_cast<size_t>(clen), bytes.size() - 16);
        EXPECT_EQ(static_cast<size_t>(tlen), c.text.size());
        for (int i = 8; i < 16; ++i)
            EXPECT_EQ(bytes[i], 0);
        EXPECT_EQ(bytes[16], 0x78);
        EXPECT_EQ(bytes[17], 0xDA) << "level 9";
        // One spare byte keeps the buffer from being empty for the empty text, and would reveal a
        // stream that yields more than the text.
        std::vector<unsigned char> plain(c.text.size() + 1);
        uLongf plainLen = plain.size();
        ASSERT_EQ(uncompress(plain.data(), &plainLen, bytes.data() + 16, bytes.size() - 16), Z_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), plainLen), c.text);

        std::string back;
        ASSERT_TRUE(unpack("Z", value, back, c.text.size() + 1)) << status.message;
        EXPECT_EQ(back, c.text);
        // An output of exactly the text's size suffices.
        ASSERT_TRUE(unpack("Z", value, back, std::max<size_t>(c.text.size(), 1))) << status.message;
        EXPECT_EQ(back, c.text);
    }
}

TEST_F(CodifierTest, TextLimitOf4096Characters) {
    // Incompressible data: find the longest that still packs into 4096 characters.
    std::string longest;
    // A start at 3000 is known to fit: 4096 characters carry 3072 bytes, and 16 of those go to the
    // header. The loop then grows the text one byte at a time, so it stops at the very first size
    // that is refused.
    size_t n = 3000;
    std::string value;
    for (;; ++n) {
        std::string text = randomBytes(n, 77);
        status = {};
        if (!pack(text, value))
            break;
        longest = value;
    }
    // Packed values have a multiple of 4 characters, so these two bounds together allow only 4096.
    EXPECT_GT(longest.size(), 4092u);
    EXPECT_LE(longest.size(), 4096u);
    EXPECT_EQ(status.comCode, 2);
    EXPECT_EQ(status.retCode, 2);
    EXPECT_EQ(reportText().rfind("the size of the coded message is bigger than the return "
                                 "area, allocated: 4096, coded size: ",
                                 0),
              0u)
        << status.message;

    std::string back;
    // n is the size that failed, so the longest good text has n - 1 bytes and the room leaves one
    // to spare.
    ASSERT_TRUE(unpack("Z", longest, back, n));
    EXPECT_EQ(back, randomBytes(n - 1, 77));
}

TEST_F(CodifierTest, CapacityOfTheText) {
    std::string value;
    ASSERT_TRUE(pack("abc", value, 36)); // exactly the text
    EXPECT_EQ(value, "CwAAAAMAAAAAAAAAAAAAAHjaS0xKBgACTQEn");
    status = {};
    // The 11-byte stream still fits after the header at this capacity, so compression succeeds and
    // the refusal comes from the Base64 step, with code 2 instead of -1.
    EXPECT_FALSE(pack("abc", value, 35));
    expectReport(2, 2,
                 "the size of the coded message is bigger than the return area, allocated: 35, "
                 "coded size: 36");
}

TEST_F(CodifierTest, CompressionRoomTooSmall) {
    std::string value;
    // The work area is cut to the capacity: 20 bytes leave 4 for the stream.
    EXPECT_FALSE(pack(templateLikeText(200, 9), value, 20));
    expectReport(2, -1, "there isn't enough space to compress digital");
    status = {};
    // With no capacity there is no place even for the header, and this counts as a lack of
    // compression room, not as a coded text that is too long.
    EXPECT_FALSE(pack("abc", value, 0));
    expectReport(2, -1, "there isn't enough space to compress digital");

    // deflate itself: room for the zlib header only.
    unsigned char out[4];
    size_t cap = sizeof out;
    status = {};
    EXPECT_FALSE(codifier.deflate(reinterpret_cast<const unsigned char*>("abcdefgh"), 8, out, cap));
    expectReport(2, -1, "there isn't enough space to compress digital");
}

TEST_F(CodifierTest, HeaderThatDoesNotMatchTheDecodedSize) {
    std::string value;
    ASSERT_TRUE(pack("abc", value));
    auto bytes = decode(value); // 27 bytes: 16 + 11
    struct Case {
        int32_t compressed;
        // The size the header claims, which is 16 plus the compressed length. The message prints
        // it after "decoded:", while the 27 bytes really present follow "informed:".
        std::string informed;
    };
    // The sum must be made in a type wider than 32 bits: INT32_MAX + 16 has to appear as
    // 2147483663, not wrap to a negative number. Negative lengths are kept signed, so -5 gives 11
    // and -16 gives 0.
    for (const Case& c : {Case{12, "28"}, Case{10, "26"}, Case{-16, "0"}, Case{-5, "11"},
                          Case{INT32_MAX, "2147483663"}, Case{INT32_MIN, "-2147483632"}}) {
        SCOPED_TRACE(c.compressed);
        auto b = bytes;
        setInt32(b, 0, c.compressed);
        status = {};
        std::string text = "untouched";
        EXPECT_FALSE(unpack("Z", encode(b), text));
        EXPECT_EQ(text, "untouched");
        expectReport(2, 4,
                     "the size of the decoded message does not match with the original size, "
                     "informed: 27, decoded: " +
                         c.informed);
    }
}

TEST_F(CodifierTest, ValuesTooShortForAHeader) {
    std::string text;
    struct Case {
        std::string value;
        std::string message;
    };
    const std::string prefix =
        "the size of the decoded message does not match with the original size, informed: ";
    // 15 bytes whose first word says 0 compressed bytes would pass a check of 16 + 0 == 15
    // only if the sizes were compared wrongly; an empty value has no header at all.
    for (const Case& c :
         {Case{"", prefix + "0, decoded: 16"}, Case{"QUJD", prefix + "3, decoded: 4407889"},
          Case{"AAAAAAAAAAAAAAAAAAAA", prefix + "15, decoded: 16"},
          Case{"/////////////////w", prefix + "13, decoded: 15"}}) {
        SCOPED_TRACE(c.value);
        status = {};
        EXPECT_FALSE(unpack("Z", c.value, text));
        expectReport(2, 4, c.message);
    }
}

TEST_F(CodifierTest, UncompressedLengthThatDiffers) {
    std::string value;
    ASSERT_TRUE(pack("abc", value));
    auto bytes = decode(value);
    // The compressed length stays right, so the size check passes and the stream is really
    // decompressed. An announced length that is too large is refused just like one that is too
    // small.
    for (int32_t announced : {4, 2, 0, -1}) {
        SCOPED_TRACE(announced);
        auto b = bytes;
        setInt32(b, 4, announced);
        status = {};
        std::string text;
        EXPECT_FALSE(unpack("Z", encode(b), text));
        expectReport(2, -1,
                     "the size of decompressed data is invalid, informed: " +
                         std::to_string(announced) + ", decompressed: 3");
    }
}

TEST_F(CodifierTest, DamagedStreams) {
    const std::string original = templateLikeText(1500, 11);
    std::string value;
    ASSERT_TRUE(pack(original, value));
    const auto bytes = decode(value);
    std::string text;

    // Cut in the middle (header adjusted so that the sizes agree): fewer bytes come out.
    {
        // Keeps the header and half of the stream. Without the corrected length the value would be
        // refused with code 4 before zlib saw it.
        std::vector<unsigned char> b(bytes.begin(), bytes.begin() + 16 + (bytes.size() - 16) / 2);
        setInt32(b, 0, static_cast<int32_t>(b.size() - 16));
        status = {};
        EXPECT_FALSE(unpack("Z", encode(b), text, 4096));
        // The difference in length is reported ahead of zlib's own result, hence -1 and not a zlib
        // code.
        EXPECT_EQ(status.comCode, 2);
        EXPECT_EQ(status.retCode, -1);
        EXPECT_EQ(reportText().rfind("the size of decompressed data is invalid, informed: 1500, "
                                     "decompressed: ",
                                     0),
                  0u)
            << status.message;
    }
    // Garbage in place of the stream.
    {
        auto b = bytes;
        // The first byte becomes 16 * 37 mod 256 = 80, or 0x50, whose low four bits do not name
        // the deflate method, so this cannot open a zlib stream. The test leaves open which code
        // is reported.
        for (size_t i = 16; i < b.size(); ++i)
            b[i] = static_cast<unsigned char>(i * 37);
        status = {};
        EXPECT_FALSE(unpack("Z", encode(b), text, 4096));
        EXPECT_EQ(status.comCode, 2);
        EXPECT_NE(status.retCode, 0);
    }
    // Only the checksum is wrong: the right number of bytes comes out, but they cannot be
    // trusted.
    {
        auto b = bytes;
        // The last byte belongs to the Adler-32 checksum that closes a zlib stream. All 1500 bytes
        // come out, so the length check passes and zlib's own code and text are reported.
        b.back() ^= 0x01;
        status = {};
        EXPECT_FALSE(unpack("Z", encode(b), text, 4096));
        expectReport(2, Z_DATA_ERROR, "incorrect data check");
    }
    // The stream's trailer is missing.
    {
        // The 4 bytes removed are the whole checksum. The text is complete, but zlib never reaches
        // the end of the stream and asks for more input.
        std::vector<unsigned char> b(bytes.begin(), bytes.end() - 4);
        setInt32(b, 0, static_cast<int32_t>(b.size() - 16));
        status = {};
        EXPECT_FALSE(unpack("Z", encode(b), text, 4096));
        EXPECT_EQ(status.comCode, 2);
        EXPECT_EQ(status.retCode, Z_BUF_ERROR);
    }
    // Output smaller than the text: zlib stops at the room.
    {
        status = {};
        EXPECT_FALSE(unpack("Z", value, text, 1000));
        expectReport(2, -1,
                     "the size of decompressed data is invalid, informed: 1500, decompressed: "
                     "1000");
    }
}

TEST_F(CodifierTest, PaddingPresentOrStripped) {
    for (const std::string& text : {std::string("abcd"), std::string("abcde"), std::string("a")}) {
        std::string value;
        ASSERT_TRUE(pack(text, value));
        std::string stripped = value;
        // Only '=' at the end is removed; the remaining 2 or 3 characters of the last group still
        // determine its bytes.
        while (!stripped.empty() && stripped.back() == '=')
            stripped.pop_back();
        SCOPED_TRACE(value);
        EXPECT_EQ(decode(stripped), decode(value));
        std::string back;
        ASSERT_TRUE(unpack("Z", stripped, back));
        EXPECT_EQ(back, text);
    }
    // One value padded with "==" and one with "=" among them.
    std::string v1, v2;
    ASSERT_TRUE(pack("abcd", v1));
    ASSERT_TRUE(pack("abcde", v2));
    // "abcd" packs to 28 bytes, one over a multiple of 3, and "abcde" to 29, two over. These
    // checks make sure that the loop above met both kinds of padding.
    EXPECT_TRUE(v1.ends_with("==") || v2.ends_with("=="));
    EXPECT_TRUE((v1.ends_with("=") && !v1.ends_with("==")) ||
                (v2.ends_with("=") && !v2.ends_with("==")));
}

TEST_F(CodifierTest, Base64KnownVectorsAndOpenSsl) {
    const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                      {"f", "Zg=="},
                                                                      {"fo", "Zm8="},
                                                                      {"foo", "Zm9v"},
                                                                      {"foob", "Zm9vYg=="},
                                                                      {"fooba", "Zm9vYmE="},
                                                                      {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : vectors) {
        std::vector<unsigned char> b(plain.begin(), plain.end());
        EXPECT_EQ(encode(b), coded);
        EXPECT_EQ(decode(coded), b);
    }
    // Every byte value, against OpenSSL's encoder.
    std::vector<unsigned char> all(256 * 3 + 2);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<unsigned char>(i * 7 + i / 256);
    // These sizes leave remainders of 0, 1, 2, 0 and 2, so full groups and both padded endings are
    // compared.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, all.size()}) {
        std::vector<unsigned char> b(all.begin(), all.begin() + n);
        // EVP_EncodeBlock also writes a NUL, which needs the extra character; the resize to its
        // returned length drops it again.
        std::string ossl(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ossl.data()), b.data(),
                                  static_cast<int>(n));
        ossl.resize(len);
        EXPECT_EQ(encode(b), ossl);
        EXPECT_EQ(decode(ossl), b);
    }
    // A lone final character keeps one byte.
    EXPECT_EQ(decode("QUJDQ").size(), 4u);
}

TEST_F(CodifierTest, Base64Rooms) {
    unsigned char out[8];
    size_t cap = 5;
    EXPECT_FALSE(codifier.decodeBase64("QUJDREVG", 8, out, cap)); // needs 6
    expectReport(2, 3,
                 "the size of the decoded message is bigger than the return area, allocated: 5, "
                 "decompressed size: 6");
    // A refusal leaves the capacity as the caller set it.
    EXPECT_EQ(cap, 5u);
    // Exactly the room: nothing is written past it (ASan watches the heap copy).
    std::vector<unsigned char> exact(6);
    cap = exact.size();
    EXPECT_TRUE(codifier.decodeBase64("QUJDRA", 6, exact.data(), cap)); // 3 * ceil(6/4) = 6
    EXPECT_EQ(cap, 4u);
    EXPECT_EQ(std::string(exact.begin(), exact.begin() + 4), "ABCD");

    // A heap block of exactly 4 characters: encodeBase64 is given no place for a NUL, unlike pack.
    std::vector<char> text(4);
    cap = 3;
    const unsigned char b[] = {1, 2};
    EXPECT_FALSE(codifier.encodeBase64(b, 2, text.data(), cap));
    expectReport(2, 2,
                 "the size of the coded message is bigger than the return area, allocated: 3, "
                 "coded size: 4");
    cap = 4;
    EXPECT_TRUE(codifier.encodeBase64(b, 2, text.data(), cap));
    EXPECT_EQ(std::string(text.begin(), text.end()), "AQI=");
}

TEST_F(CodifierTest, CharactersOutsideTheAlphabet) {
    // Not refused: they decode as zero, whatever their sign as a char.
    EXPECT_EQ(decode("*A=="), std::vector<unsigned char>{0});
    EXPECT_EQ(decode("\xff\x80\xc3\xa9"), (std::vector<unsigned char>{0, 0, 0}));
    EXPECT_EQ(decode("-_.!"), (std::vector<unsigned char>{0, 0, 0}));

    std::string value;
    ASSERT_TRUE(pack("abc", value));
    std::string text;
    // The four places fall in different fields: 'C' at 0 in the compressed length, 'M' at 6 in the
    // text length, 25 in the stream and the last character in the checksum. A zero at 0 turns the
    // length 11 into 3, for example, so 19 bytes are claimed instead of 27.
    for (size_t at : {size_t{0}, size_t{6}, size_t{25}, value.size() - 1}) {
        ASSERT_NE(value[at], 'A') << "'A' decodes as 0 like the bad characters";
        for (char bad : {'\x80', '\xff', '-', '\0'}) {
            std::string v = value;
            v[at] = bad;
            status = {};
            EXPECT_FALSE(unpack("Z", v, text)) << at;
            EXPECT_EQ(status.comCode, 2);
        }
    }
}

TEST_F(CodifierTest, StatusMayBeAbsent) {
    // Without a record the return value is the only sign of failure. The two calls take different
    // refusals, an unknown type and a value too short for a header, and neither may touch the null
    // pointer.
    Codifier silent(nullptr);
    char out[8];
    size_t cap = sizeof out;
    EXPECT_FALSE(silent.unpack("X", "abc", 3, out, cap));
    EXPECT_FALSE(silent.unpack("Z", "", 0, out, cap));
}

} // namespace
