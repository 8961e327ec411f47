// Baseline JPEG encoder: writes an image held in memory as a JFIF file.
//
// Input: 1 (grey), 3 (R, G, B) or 4 (R, G, B, ignored) channels, top line first.
// Output: luminance only (subsampling 0) or Y, Cb, Cr with the luminance sampled 1x1, 2x1 or
// 2x2 (subsampling 1, 2, 3); quantisation from the standard tables scaled by the quality;
// Huffman coding with the standard tables in one pass, or with tables optimised for the
// image in two passes (the image is then read twice).
#pragma once

#include "platform/file_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace jpegenc {

struct encoder_params {
    int32_t quality = 85;                  // 1 to 100
    int32_t subsampling = 3;               // 0 to 3
    bool no_chroma_discrimination = false; // chrominance uses the luminance quantisation table
    bool two_passes = false;               // Huffman tables optimised per image
};

// Byte sink of the encoder.
class output_stream {
public:
    virtual ~output_stream();
    virtual bool write_bytes(const void* data, size_t length) = 0;
};

// A C library file opened for writing (truncated, close-on-exec). Once a write has failed, later
// writes fail too.
class cfile_stream : public output_stream {
public:
    cfile_stream() = default;
    cfile_stream(const cfile_stream&) = delete;
    cfile_stream& operator=(const cfile_stream&) = delete;
    ~cfile_stream() override;

    // A new file gets new_mode (less the umask).
    bool open(const char* path, unsigned new_mode = 0644);
    // Closes the file; the result is the ok flag (false when a write or the close failed).
    bool close();
    bool write_bytes(const void* data, size_t length) override;
    bool is_open() const { return m_file != nullptr; }
    bool ok() const { return m_ok; }

private:
    platform::FileStream m_file;
    bool m_ok = false;
};

// A Huffman table as a DHT segment carries it.
struct huffman_def {
    uint8_t bits[16] = {}; // bits[i]: the number of codes of length i + 1
    uint8_t huffval[256] = {};
    int count = 0; // symbols in huffval
};

// Builds the table for the symbols 0 .. symbol_count - 1 (at most 256) from their counts:
// minimum-redundancy code lengths limited to 16 bits, the code of 1-bits only left unused,
// the symbols with a count of 0 left out, the most frequent first.
bool optimize_huffman(const uint32_t* counts, int symbol_count, huffman_def& def);

class baseline_encoder {
public:
    baseline_encoder(output_stream* stream, const encoder_params& params);
    baseline_encoder(const baseline_encoder&) = delete;
    baseline_encoder& operator=(const baseline_encoder&) = delete;
    ~baseline_encoder();

    // Prepares the encoding of a width x height image of 1, 3 or 4 channels. With one pass
    // the headers are written at once.
    bool setup(int width, int height, int channels);
    // One input line (width x channels bytes), or null to end the pass. False once a write
    // has failed, or when the lines do not match the image's height.
    bool add_scanline(const uint8_t* line);
    // Frees the line buffer and returns to pass 0 with the ok flag set.
    void release();

    // 0 released, 1 counting, 2 writing, 3 done.
    int pass() const { return m_pass; }
    // The quantisation tables (0 luminance, 1 chrominance) in zigzag order.
    const uint8_t* quant_table(int index) const { return m_quant[index]; }

private:
    struct huffman_table {
        huffman_def def;
        uint16_t code[256];
        uint8_t size[256];
    };

    void start_pass_1();
    void start_pass_2();
    void reset_pass();
    void build_codes(huffman_table& table);
    void write_headers();
    void write_segment(const uint8_t* data, size_t length);
    void encode_mcu_row();
    void encode_block(int32_t* block, int component);
    void put_bits(uint32_t bits, int count);
    void put_coded(uint32_t code, int code_size, int value, int s);
    void put_byte(uint8_t byte);
    void flush_output();
    void end_pass();

    output_stream* m_stream;
    encoder_params m_params;

    int m_width = 0;
    int m_height = 0;
    int m_channels = 0;
    size_t m_line_bytes = 0;

    int m_components = 0;
    int m_h[3] = {};
    int m_v[3] = {};
    int m_mcu_width = 0;
    int m_mcu_height = 0;
    int m_rounded_width = 0;
    int m_mcus_per_row = 0;

    std::unique_ptr<uint8_t[]> m_mcu_lines;
    size_t m_mcu_line_stride = 0;
    int m_lines_filled = 0;
    int m_lines_seen = 0;

    uint8_t m_quant[2][64] = {};
    // Per table in natural order: half the entry and the reciprocal that divides by it.
    uint32_t m_half[2][64] = {};
    uint32_t m_reciprocal[2][64] = {};

    // 0 DC luminance, 1 DC chrominance, 2 AC luminance, 3 AC chrominance.
    huffman_table m_huff[4];
    uint32_t m_counts[4][256] = {};

    int m_last_dc[3] = {};

    uint32_t m_bit_buffer = 0;
    int m_bit_count = 0;

    uint8_t m_out[2048];
    size_t m_out_room = sizeof m_out;

    int m_pass = 0;
    bool m_ok = true;
};

// Writes the image as a JFIF file. Refuses (false, the file left empty) a width or height
// outside 1 to 65535, channels other than 1, 3 and 4, a quality outside 1 to 100 and a
// subsampling outside 0 to 3. A new file gets new_mode (less the umask).
bool write_jpeg_file(const char* path, int width, int height, int channels, const uint8_t* pixels,
                     const encoder_params& params = encoder_params(), unsigned new_mode = 0644);

} // namespace jpegenc
