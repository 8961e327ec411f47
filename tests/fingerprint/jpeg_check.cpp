/*
 * Reads JPEG files back in two independent ways so that tests can judge them. Decoding to pixels
 * and reading quantised coefficients both go through libjpeg, with an error manager that turns
 * fatal errors into a jump back to the caller and counts warnings. A separate parser walks the
 * markers on the raw bytes without libjpeg, so it can report what a tolerant decoder would accept.
 * Two further functions take reference tables from a libjpeg compressor that is set up but never
 * run. Failures come back in the result's ok and error fields, not as exceptions.
 */
#include "fingerprint/jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace jpeg_check {

namespace {

// libjpeg knows only the jpeg_error_mgr, so pub has to stay the first member: the callbacks cast
// cinfo->err back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int warnings;
    char last[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, and its default ends the process. The text is
// formatted first, while cinfo is intact, then control jumps to the setjmp of the running
// function.
void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->last);
    longjmp(err->jump, 1);
}

// Level -1 marks a warning, such as damaged data that libjpeg works around. Levels from 0 up are
// trace messages and are dropped. With several warnings, last holds the latest text.
void on_message(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0) {
        ++err->warnings;
        (*cinfo->err->format_message)(cinfo, err->last);
    }
}

void init_errors(ErrorManager& err) {
    // This call fills in the default callbacks, so the two replacements have to follow it.
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.warnings = 0;
    err.last[0] = '\0';
}

} // namespace

// A file that cannot be opened gives an empty vector, which parse reports as "no SOI".
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Decoded decode_file(const std::string& path) {
    Decoded out;
    std::vector<uint8_t> data = read_file(path);
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    init_errors(err);
    cinfo.err = &err.pub;
    // Fatal errors in the calls below land here as a nonzero return. The vector with the file's
    // bytes is built before this point, so the jump skips no destructor.
    if (setjmp(err.jump)) {
        out.ok = false;
        out.error = err.last;
        out.warnings = err.warnings;
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), data.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    // The output sizes are settled by jpeg_start_decompress, so they are read only after it.
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.components = cinfo.num_components;
    const int stride = cinfo.output_width * cinfo.output_components;
    out.pixels.resize(static_cast<size_t>(stride) * cinfo.output_height);
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and places the
    // next row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out.ok = true;
    out.warnings = err.warnings;
    out.error = err.last;
    return out;
}

Coefficients read_coefficients(const std::string& path) {
    Coefficients out;
    std::vector<uint8_t> data = read_file(path);
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    init_errors(err);
    cinfo.err = &err.pub;
    if (setjmp(err.jump)) {
        out.ok = false;
        out.error = err.last;
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), data.size());
    jpeg_read_header(&cinfo, TRUE);
    // This decodes the entropy-coded data but does no dequantisation or inverse DCT. The arrays
    // belong to cinfo, so the blocks are copied out before it is destroyed.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out.components.resize(cinfo.num_components);
    for (int c = 0; c < cinfo.num_components; ++c) {
        jpeg_component_info& info = cinfo.comp_info[c];
        Component& comp = out.components[c];
        comp.id = info.component_id;
        comp.h = info.h_samp_factor;
        comp.v = info.v_samp_factor;
        // These counts leave out blocks added just to complete an MCU: a luminance plane 17 pixels
        // wide has 3 blocks, even where 16-pixel MCUs store 4.
        comp.width_in_blocks = info.width_in_blocks;
        comp.height_in_blocks = info.height_in_blocks;
        for (int i = 0; i < 64; ++i)
            comp.quant[i] = info.quant_table->quantval[i];
        for (JDIMENSION by = 0; by < info.height_in_blocks; ++by) {
            JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < info.width_in_blocks; ++bx) {
                std::array<int16_t, 64> block;
                for (int i = 0; i < 64; ++i)
                    block[i] = rows[0][bx][i];
                comp.blocks.push_back(block);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out.ok = true;
    out.warnings = err.warnings;
    return out;
}

std::array<uint16_t, 64> libjpeg_quant_table(int quality, int index) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // jpeg_set_defaults picks the file's colour space and tables from the input colour space, so
    // that is set first.
    cinfo.in_color_space = JCS_YCbCr;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // TRUE limits the entries to 255, as a baseline file with 8-bit tables needs.
    jpeg_set_quality(&cinfo, quality, TRUE);
    std::array<uint16_t, 64> table{};
    for (int i = 0; i < 64; ++i)
        table[i] = cinfo.quant_tbl_ptrs[index]->quantval[i];
    jpeg_destroy_compress(&cinfo);
    return table;
}

HuffTable libjpeg_std_table(int index) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_YCbCr;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // Indexes 2 and 3 become AC tables 0 and 1, so the low bit of index is the table id in both
    // classes.
    JHUFF_TBL* t = index < 2 ? cinfo.dc_huff_tbl_ptrs[index] : cinfo.ac_huff_tbl_ptrs[index - 2];
    HuffTable out;
    out.table_class = index < 2 ? 0 : 1;
    out.id = index & 1;
    int count = 0;
    for (int i = 0; i < 16; ++i) {
        // libjpeg leaves bits[0] unused and stores the number of codes of length i at bits[i];
        // here length 1 sits at position 0.
        out.bits[i] = t->bits[i + 1];
        count += t->bits[i + 1];
    }
    out.values.assign(t->huffval, t->huffval + count);
    jpeg_destroy_compress(&cinfo);
    return out;
}

Structure parse(const std::vector<uint8_t>& f) {
    Structure s;
    // A failure returns a copy of what was collected so far, so the markers up to the fault can
    // still be looked at.
    auto fail = [&](const std::string& why) {
        s.ok = false;
        s.error = why;
        return s;
    };
    if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8)
        return fail("no SOI");
    s.markers.push_back(0xD8);
    s.ends_with_eoi = f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9;
    size_t p = 2;
    while (p + 2 <= f.size()) {
        if (f[p] != 0xFF)
            return fail("marker expected at " + std::to_string(p));
        const uint8_t m = f[p + 1];
        s.markers.push_back(m);
        if (m == 0xD9)
            break;
        if (p + 4 > f.size())
            return fail("cut segment");
        // The big-endian length counts its own two bytes: 0x00 0x43 is 67, which leaves n = 65
        // bytes, one quantisation table.
        const size_t len = static_cast<size_t>(f[p + 2]) << 8 | f[p + 3];
        if (len < 2 || p + 2 + len > f.size())
            return fail("bad segment length");
        const uint8_t* d = f.data() + p + 4;
        const size_t n = len - 2;
        switch (m) {
        case 0xE0:
            s.app0_jfif = n == 14 && std::string(reinterpret_cast<const char*>(d), 5) ==
                                         std::string("JFIF\0", 5);
            break;
        case 0xDB:
            // One byte of precision and id, then 64 one-byte entries, kept in the file's order.
            for (size_t q = 0; q + 65 <= n; q += 65) {
                std::array<uint8_t, 64> t;
                std::copy(d + q + 1, d + q + 65, t.begin());
                s.dqt.push_back(t);
            }
            break;
        case 0xC0:
            s.height = d[1] << 8 | d[2];
            s.width = d[3] << 8 | d[4];
            s.components = d[5];
            for (int c = 0; c < s.components; ++c)
                s.sof_components.push_back({d[6 + 3 * c], d[7 + 3 * c], d[8 + 3 * c]});
            break;
        case 0xC4: {
            size_t q = 0;
            while (q < n) {
                HuffTable t;
                t.table_class = d[q] >> 4;
                t.id = d[q] & 15;
                int count = 0;
                for (int i = 0; i < 16; ++i) {
                    t.bits[i] = d[q + 1 + i];
                    count += t.bits[i];
                }
                t.values.assign(d + q + 17, d + q + 17 + count);
                s.dht.push_back(t);
                q += 17 + count;
            }
            break;
        }
        case 0xDA: {
            const int comps = d[0];
            for (int c = 0; c < comps; ++c)
                s.sos_components.push_back({d[1 + 2 * c], d[2 + 2 * c]});
            // Entropy-coded data up to the next marker.
            size_t q = p + 2 + len;
            const size_t start = q;
            while (q + 1 < f.size()) {
                if (f[q] == 0xFF) {
                    if (f[q + 1] == 0x00) {
                        ++s.stuffed;
                        q += 2;
                        continue;
                    }
                    break;
                }
                ++q;
            }
            // A stuffed pair counts as two bytes here.
            s.scan_bytes = q - start;
            if (q + 1 >= f.size() || f[q + 1] != 0xD9)
                s.stuffing_ok = false; // a 0xFF not followed by 0x00 before the end
            // p now stands on the marker that ended the scan, so the usual step by the segment
            // length is skipped.
            p = q;
            continue;
        }
        default:
            break;
        }
        p += 2 + len;
    }
    // Reaching the end of the data without an EOI also arrives here; ends_with_eoi tells that case
    // apart.
    s.ok = true;
    return s;
}

} // namespace jpeg_check
