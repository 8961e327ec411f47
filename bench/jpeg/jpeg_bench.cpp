// Encodes greyscale fingerprint-like frames at quality 65 with Huffman tables optimised per
// frame: our encoder (two passes) against libjpeg-turbo (optimize_coding), both into memory.
// Prints milliseconds and bytes per frame for each frame size.
#include "sources/fingerprint/jpeg/jpegenc.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// A live frame of the reader: curved ridges, a little noise, a paler background at the edges.
std::vector<uint8_t> make_frame(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    // The centre of the ridges moves with the seed, so frames differ in more than noise: seed 1 at
    // 260x300 puts it at x = 143, y = 165.
    const double cx = w * (0.45 + 0.1 * (seed % 3)), cy = h * (0.5 + 0.05 * (seed % 5));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = x - cx, dy = (y - cy) * 1.25;
            const double r = std::sqrt(dx * dx + dy * dy);
            const double ridge = std::sin(r / 2.6 + 0.5 * std::sin(x * 0.03 + seed));
            // Full contrast near the centre, fading to none outside. For 260x300 the divisor is
            // 109.2, so the fade starts at r = 65.5 and ends near r = 175.
            const double edge = std::min(1.0, std::max(0.0, 1.6 - r / (0.42 * std::min(w, h))));
            // The noise is -8 to 8. At full contrast the ridges swing between 45 and 215 before
            // noise; where edge is 0 only the 225 background remains.
            double v = 225 - edge * (95 + 85 * ridge) + static_cast<int>(rng() % 17) - 8;
            px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return px;
}

// Collects the encoder's output in memory, so no file access enters the timing.
class memory_stream : public jpegenc::output_stream {
public:
    std::vector<uint8_t> data;
    bool write_bytes(const void* p, size_t n) override {
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return true;
    }
};

size_t encode_ours(const std::vector<uint8_t>& frame, int w, int h, memory_stream& out) {
    // clear keeps the capacity, so later frames reuse the memory of earlier ones.
    out.data.clear();
    jpegenc::encoder_params p;
    p.quality = 65;
    p.subsampling = 0;
    p.two_passes = true;
    jpegenc::baseline_encoder enc(&out, p);
    bool ok = enc.setup(w, h, 1);
    // With two_passes set, the whole image is fed twice, and a null scanline ends each pass. The
    // first failure makes ok false and skips everything that remains.
    for (int pass = 0; ok && pass < 2; ++pass) {
        for (int y = 0; ok && y < h; ++y)
            ok = enc.add_scanline(frame.data() + static_cast<size_t>(y) * w);
        ok = ok && enc.add_scanline(nullptr);
    }
    enc.release();
    if (!ok) {
        std::fprintf(stderr, "our encoder failed\n");
        std::exit(1);
    }
    return out.data.size();
}

// buf and size belong to the caller and outlive the call; destroying the compressor does not free
// the output buffer.
size_t encode_turbo(const std::vector<uint8_t>& frame, int w, int h, unsigned char*& buf,
                    unsigned long& size) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so it is set before this call; quality and
    // optimize_coding come after it, or the defaults would overwrite them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 65, TRUE);
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(frame.data() + static_cast<size_t>(cinfo.next_scanline) * w);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Flushes the remaining data and stores the final length in size, so size is read only after
    // this.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return size;
}

struct Result {
    double ms_per_frame;
    double bytes_per_frame;
};

// The untimed first run over the frames warms caches and buffers and gives the byte average. Each
// round then times all frames together, and the median round is returned, so a few disturbed
// rounds do not shift the result; with 15 rounds that is index 7 after sorting.
template <typename Encode>
Result measure(const std::vector<std::vector<uint8_t>>& frames, int rounds, Encode encode) {
    std::vector<double> per_round;
    double bytes = 0;
    for (const auto& f : frames) // warm-up, and the sizes
        bytes += static_cast<double>(encode(f));
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = clock_type::now();
        for (const auto& f : frames)
            encode(f);
        const auto t1 = clock_type::now();
        per_round.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() /
                            static_cast<double>(frames.size()));
    }
    std::sort(per_round.begin(), per_round.end());
    return {per_round[per_round.size() / 2], bytes / static_cast<double>(frames.size())};
}

} // namespace

int main(int argc, char** argv) {
    const int frames_per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = 15;
    std::printf("greyscale frames, quality 65, Huffman tables optimised per frame; %d frames x %d "
                "rounds, median round\n",
                frames_per_round, rounds);
    std::printf("%-9s %-14s %9s %11s\n", "size", "encoder", "ms/frame", "bytes/frame");
    bool within = true;
    for (auto [w, h] : {std::pair{260, 300}, std::pair{640, 480}}) {
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < frames_per_round; ++i)
            frames.push_back(make_frame(w, h, static_cast<unsigned>(i + 1)));

        // One stream serves all frames of this size, with one byte per pixel reserved (78000 for
        // 260x300), to keep buffer growth out of the timing.
        memory_stream ours_out;
        ours_out.data.reserve(static_cast<size_t>(w) * h);
        const Result ours = measure(frames, rounds, [&](const std::vector<uint8_t>& f) {
            return encode_ours(f, w, h, ours_out);
        });

        // Starts null so that the first jpeg_mem_dest call allocates the buffer; that memory comes
        // from malloc, hence std::free below.
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        const Result turbo = measure(frames, rounds, [&](const std::vector<uint8_t>& f) {
            return encode_turbo(f, w, h, buf, size);
        });
        std::free(buf);

        const std::string dim = std::to_string(w) + "x" + std::to_string(h);
        std::printf("%-9s %-14s %9.3f %11.0f\n", dim.c_str(), "jpegenc", ours.ms_per_frame,
                    ours.bytes_per_frame);
        std::printf("%-9s %-14s %9.3f %11.0f\n", dim.c_str(), "libjpeg-turbo", turbo.ms_per_frame,
                    turbo.bytes_per_frame);
        const double time_ratio = ours.ms_per_frame / turbo.ms_per_frame;
        const double size_ratio = ours.bytes_per_frame / turbo.bytes_per_frame;
        std::printf("%-9s time x%.2f (target <= 2), size %+.2f%% (target within 2%%)\n",
                    dim.c_str(), time_ratio, (size_ratio - 1) * 100);
        // One miss at either frame size keeps this false to the end. Size counts in both
        // directions: 1.5% larger or smaller passes, 2.5% either way does not. The verdict is only
        // printed; the exit code stays 0.
        within = within && time_ratio <= 2.0 && std::abs(size_ratio - 1) <= 0.02;
    }
    std::printf("targets %s\n", within ? "met" : "NOT met");
    return 0;
}
