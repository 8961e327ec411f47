// The JPEG encoder on images of any size and any parameters: a refused
// setup is refused cleanly, the lines of an accepted one (sometimes too few
// or too many) go in through the encoder's own line interface, and a file
// that the encoder reports complete has its structure in order and decodes
// with the system's libjpeg, without warnings, to the image's size (when
// libjpeg decodes images of that size). A sink
// that fails after some bytes makes the encoding fail, never overrun.
//
// Input: width (2 bytes), height (2), channels, quality, subsampling, flags,
// a failure point of the sink (2 bytes), then the pixels (repeated as needed).
#include "fingerprint/jpeg_check.h"
#include "sources/fingerprint/jpeg/jpegenc.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Largest image encoded (pixels). 65,536 still lets every width and every
// height from 1 to 65535 occur (65535 x 1, 1 x 65535, 256 x 256): what a size
// can get wrong in the encoder (line and block counts, padding of the last
// block row or column, the 16-bit fields of the frame header, libjpeg's own
// bound) depends on each dimension, not on the area. A smaller bound (16,384)
// would leave out every width and height above it. Larger areas only made each
// execution longer.
constexpr size_t kMaxPixels = 1u << 16;

class Memory_Stream : public jpegenc::output_stream {
public:
    explicit Memory_Stream(size_t failAfter) : failAfter_(failAfter) {}
    bool write_bytes(const void* data, size_t length) override {
        if (failAfter_ != 0 && bytes.size() + length > failAfter_)
            return false;
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + length);
        return true;
    }
    std::vector<uint8_t> bytes;

private:
    size_t failAfter_;
};

struct Decode_Error {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void onError(j_common_ptr info) {
    longjmp(reinterpret_cast<Decode_Error*>(info->err)->jump, 1);
}

// Decodes the file; false on an error or a warning, or another size.
bool decodes(const std::vector<uint8_t>& file, int width, int height) {
    jpeg_decompress_struct info{};
    Decode_Error error{};
    info.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = onError;
    error.pub.output_message = [](j_common_ptr) {};
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<uint8_t> line(static_cast<size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    const bool ok = error.pub.num_warnings == 0 && static_cast<int>(info.image_width) == width &&
                    static_cast<int>(info.image_height) == height;
    jpeg_destroy_decompress(&info);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10)
        return 0;
    const int width = data[0] << 8 | data[1];
    const int height = data[2] << 8 | data[3];
    static const int kChannels[] = {1, 3, 4, 1, 3, 4, 2, 0};
    const int channels = kChannels[data[4] % 8];
    jpegenc::encoder_params params;
    params.quality = data[5] <= 200 ? 1 + data[5] % 100 : data[5] - 200 - 20; // -20 to 35
    params.subsampling = data[6] % 6 == 5 ? -1 : data[6] % 6;                 // 4 and -1 refused
    params.two_passes = data[7] & 1;
    params.no_chroma_discrimination = data[7] & 2;
    // Bits 2-3: the lines given, as many as the height, one less or one more.
    const int lineChange = (data[7] >> 2) % 4 == 1 ? -1 : (data[7] >> 2) % 4 == 2 ? 1 : 0;
    const size_t failAfter = (data[7] & 16) ? (static_cast<size_t>(data[8]) << 8 | data[9]) : 0;
    const uint8_t* pixels = data + 10;
    const size_t pixelBytes = size - 10;

    const bool valid = width >= 1 && height >= 1 &&
                       (channels == 1 || channels == 3 || channels == 4) && params.quality >= 1 &&
                       params.quality <= 100 && params.subsampling >= 0 && params.subsampling <= 3;
    if (valid && static_cast<size_t>(width) * height > kMaxPixels)
        return 0;

    Memory_Stream stream(failAfter);
    jpegenc::baseline_encoder encoder(&stream, params);
    // With one pass the headers go out in setup: a sink that fails at once fails it.
    const bool setUp = encoder.setup(width, height, channels);
    if (setUp != valid && (setUp || failAfter == 0))
        std::abort();
    if (!setUp)
        return 0;

    const size_t lineBytes = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> line(lineBytes);
    bool ok = true;
    const int lines = height + lineChange;
    for (int pass = 0; ok && pass < (params.two_passes ? 2 : 1); ++pass) {
        // The pixel bytes repeated (or, without any, a counting pattern); both
        // passes see the same image.
        size_t cursor = 0, at = 0;
        for (int y = 0; ok && y < lines; ++y) {
            if (pixelBytes == 0) {
                for (size_t i = 0; i < lineBytes; ++i, ++cursor)
                    line[i] = static_cast<uint8_t>(cursor);
            } else {
                for (size_t i = 0; i < lineBytes;) {
                    const size_t n = std::min(lineBytes - i, pixelBytes - at);
                    std::memcpy(line.data() + i, pixels + at, n);
                    i += n;
                    at = at + n == pixelBytes ? 0 : at + n;
                }
            }
            const bool added = encoder.add_scanline(line.data());
            if (y >= height && added)
                std::abort(); // a line beyond the height is refused
            ok = added;
        }
        ok = ok && encoder.add_scanline(nullptr);
    }
    const bool complete = ok && encoder.pass() == 3;
    encoder.release();
    if (lineChange != 0 && complete)
        std::abort();
    if (lineChange == 0 && failAfter == 0 && !complete)
        std::abort();
    if (!complete)
        return 0;

    const jpeg_check::Structure s = jpeg_check::parse(stream.bytes);
    if (!s.ok || !s.ends_with_eoi || !s.stuffing_ok || s.width != width || s.height != height ||
        s.components != (params.subsampling == 0 ? 1 : 3))
        std::abort();
    // libjpeg refuses to decode images beyond its own bound (65500 pixels each
    // way), which the format and the encoder allow.
    if (width <= JPEG_MAX_DIMENSION && height <= JPEG_MAX_DIMENSION &&
        !decodes(stream.bytes, width, height))
        std::abort();
    return 0;
}
