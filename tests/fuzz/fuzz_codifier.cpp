// Codifier::unpack on any value, for both coding types ("Z" packed, "N"
// plain) and an unknown one, into an output area of any room: it never
// writes beyond the room and never reports more bytes than it has. A packed
// value of the input's bytes unpacks to those bytes.
//
// Input: byte 0 chooses the coding type, bytes 1 and 2 the room (0 to 65535),
// the rest is the value.
#include "sources/fingerprint/Codifier.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static const char* const kTypes[] = {"Z", "N", "Zlib", "Nothing", "X", ""};
    const char* codingType = kTypes[data[0] % 6];
    const size_t room = static_cast<size_t>(data[1]) << 8 | data[2];
    const char* value = reinterpret_cast<const char*>(data + 3);
    const size_t length = size - 3;

    Exec_Status_s status{};
    Codifier codifier(&status);

    // An area of exactly the room, so that a write past it is caught.
    std::unique_ptr<char[]> out(new char[room == 0 ? 1 : room]);
    size_t capacity = room;
    if (codifier.unpack(codingType, value, length, room == 0 ? out.get() + 1 : out.get(),
                        capacity)) {
        if (capacity > room)
            std::abort();
        if (codingType[0] == 'N' && (capacity != length || std::memcmp(out.get(), value, length)))
            std::abort();
    }

    // Round trip: the value's bytes packed, then unpacked into exactly their size.
    const size_t work = 16 + compressBound(static_cast<uLong>(length));
    size_t packedLength = Codifier::encodedLength(work);
    std::vector<char> packed(packedLength + 1);
    if (!codifier.pack(value, length, packed.data(), packedLength))
        std::abort();
    if (packedLength >= packed.size() || packed[packedLength] != '\0')
        std::abort();
    std::unique_ptr<char[]> back(new char[length == 0 ? 1 : length]);
    size_t backLength = length;
    if (!codifier.unpack("Z", packed.data(), packedLength, back.get(), backLength))
        std::abort();
    if (backLength != length || std::memcmp(back.get(), value, length) != 0)
        std::abort();
    return 0;
}
