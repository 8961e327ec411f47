/*
 * Encodes 8-bit grey, RGB or four-channel pixels into a baseline JPEG file. write_jpeg_file opens
 * the stream and drives a baseline_encoder: setup first, then for each pass all the lines of the
 * image from the top, followed by a null line that ends the pass. Lines are converted and gathered
 * until one row of MCUs is full; its 8x8 blocks are then transformed, quantised and Huffman coded
 * through a bit buffer and a byte buffer into the stream. With two passes, the first writes
 * nothing: it counts symbols, from which optimised tables are built before the headers go out. A
 * failed write clears m_ok, which stops the writes that follow.
 */
#include "sources/fingerprint/jpeg/jpegenc.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace jpegenc {

namespace {

// Zigzag position -> natural (row-major) position in an 8x8 block.
struct zigzag_order {
    uint8_t natural[64];
    // Being constexpr, the table is worked out at compile time and is ready before any code runs.
    // The 15 diagonals have a constant row + col = s.
    constexpr zigzag_order() : natural() {
        int i = 0;
        for (int s = 0; s < 15; ++s) {
            // Even diagonals run upwards (row decreasing), odd ones downwards.
            for (int k = 0; k <= s; ++k) {
                // For s = 1 this gives row 0, col 1 and then row 1, col 0, so natural[1] = 1 and
                // natural[2] = 8; s = 2 starts at the lower left with natural[3] = 16.
                int row = (s % 2 == 0) ? s - k : k;
                int col = s - row;
                // From s = 8 on, part of each diagonal lies outside the block; those cells are
                // skipped, so exactly 64 entries are filled.
                if (row < 8 && col < 8)
                    natural[i++] = static_cast<uint8_t>(row * 8 + col);
            }
        }
    }
};
constexpr zigzag_order kZigzag;

// Luminance and chrominance quantisation tables of the standard (natural order).
const uint8_t kLuminanceQuant[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
const uint8_t kChrominanceQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard's typical Huffman tables: BITS and HUFFVAL.
const uint8_t kDcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcLuminanceValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kDcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcChrominanceValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Copies one fixed table into a definition. The values behind the first count are zeroed, so
// nothing of an earlier table stays in huffval.
void set_def(huffman_def& def, const uint8_t* bits, const uint8_t* values, int count) {
    std::memcpy(def.bits, bits, 16);
    std::memset(def.huffval, 0, sizeof def.huffval);
    std::memcpy(def.huffval, values, count);
    def.count = count;
}

// Forward DCT, accurate integer method with 13-bit constants. The output is at the true
// scale of the orthonormal transform (the final division by 8 is folded into the second
// pass), in natural order.
constexpr int32_t FIX_0_298631336 = 2446;
constexpr int32_t FIX_0_390180644 = 3196;
constexpr int32_t FIX_0_541196100 = 4433;
constexpr int32_t FIX_0_765366865 = 6270;
constexpr int32_t FIX_0_899976223 = 7373;
constexpr int32_t FIX_1_175875602 = 9633;
constexpr int32_t FIX_1_501321110 = 12299;
constexpr int32_t FIX_1_847759065 = 15137;
constexpr int32_t FIX_1_961570560 = 16069;
constexpr int32_t FIX_2_053119869 = 16819;
constexpr int32_t FIX_2_562915447 = 20995;
constexpr int32_t FIX_3_072711026 = 25172;

// 16 x 16 -> 32 bit product.
inline int32_t mul(int32_t v, int32_t c) {
    // The first factor is cut to 16 bits, so callers must keep it in that range. In dct_1d the
    // widest factors add four inputs and subtract four: pass 1 outputs for samples of -128 to 127
    // stay within 4096 in magnitude, and the sums of pass 2 within 32640.
    return static_cast<int32_t>(static_cast<int16_t>(v)) * c;
}

// One 8-point transform in place over elements that lie Step apart (1 along a row, 8 down a
// column). Sums of mirrored inputs give the even outputs, differences the odd ones. Pass 1 keeps
// two extra fraction bits: the even sums are multiplied by 4 and the 13-bit products shifted by 11
// only. Pass 2 removes those two bits and the factor 8, hence shifts of 5 and of 13 + 2 + 3 = 18.
// The rounding terms are half of the divisor.
template <int Step, int ShiftEven, int RoundEven, int ShiftOdd, int RoundOdd, bool Pass1>
inline void dct_1d(int32_t* d) {
    int32_t tmp0 = d[0 * Step] + d[7 * Step];
    int32_t tmp7 = d[0 * Step] - d[7 * Step];
    int32_t tmp1 = d[1 * Step] + d[6 * Step];
    int32_t tmp6 = d[1 * Step] - d[6 * Step];
    int32_t tmp2 = d[2 * Step] + d[5 * Step];
    int32_t tmp5 = d[2 * Step] - d[5 * Step];
    int32_t tmp3 = d[3 * Step] + d[4 * Step];
    int32_t tmp4 = d[3 * Step] - d[4 * Step];

    int32_t tmp10 = tmp0 + tmp3;
    int32_t tmp13 = tmp0 - tmp3;
    int32_t tmp11 = tmp1 + tmp2;
    int32_t tmp12 = tmp1 - tmp2;

    // The sums can be negative, and shifting a negative value left was undefined before C++20, so
    // pass 1 multiplies instead.
    if (Pass1) {
        d[0 * Step] = (tmp10 + tmp11) * (1 << ShiftEven);
        d[4 * Step] = (tmp10 - tmp11) * (1 << ShiftEven);
    } else {
        d[0 * Step] = (tmp10 + tmp11 + RoundEven) >> ShiftEven;
        d[4 * Step] = (tmp10 - tmp11 + RoundEven) >> ShiftEven;
    }

    // z1 is shared by outputs 2 and 6, so that this rotation takes three multiplications instead
    // of four.
    int32_t z1 = mul(tmp12 + tmp13, FIX_0_541196100);
    d[2 * Step] = (z1 + mul(tmp13, FIX_0_765366865) + RoundOdd) >> ShiftOdd;
    d[6 * Step] = (z1 + mul(tmp12, -FIX_1_847759065) + RoundOdd) >> ShiftOdd;

    // These sums need the plain differences, so they must be taken before tmp4 to tmp7 are
    // overwritten by their products below.
    z1 = tmp4 + tmp7;
    int32_t z2 = tmp5 + tmp6;
    int32_t z3 = tmp4 + tmp6;
    int32_t z4 = tmp5 + tmp7;
    int32_t z5 = mul(z3 + z4, FIX_1_175875602);

    tmp4 = mul(tmp4, FIX_0_298631336);
    tmp5 = mul(tmp5, FIX_2_053119869);
    tmp6 = mul(tmp6, FIX_3_072711026);
    tmp7 = mul(tmp7, FIX_1_501321110);
    z1 = mul(z1, -FIX_0_899976223);
    z2 = mul(z2, -FIX_2_562915447);
    z3 = mul(z3, -FIX_1_961570560);
    z4 = mul(z4, -FIX_0_390180644);

    z3 += z5;
    z4 += z5;

    d[7 * Step] = (tmp4 + z1 + z3 + RoundOdd) >> ShiftOdd;
    d[5 * Step] = (tmp5 + z2 + z4 + RoundOdd) >> ShiftOdd;
    d[3 * Step] = (tmp6 + z2 + z3 + RoundOdd) >> ShiftOdd;
    d[1 * Step] = (tmp7 + z1 + z4 + RoundOdd) >> ShiftOdd;
}

// Transforms the block in place. The rows must go first, because the column pass takes away the
// scale the row pass added. A flat block of 100 becomes 800 * 4 = 3200 at the start of each row,
// and then (8 * 3200 + 16) >> 5 = 800, which is 8 times the sample value, the true DC term.
void forward_dct(int32_t* data) {
    for (int row = 0; row < 8; ++row)
        dct_1d<1, 2, 0, 11, 1024, true>(data + row * 8);
    for (int col = 0; col < 8; ++col)
        dct_1d<8, 5, 16, 18, 131072, false>(data + col);
}

// Number of bits of a magnitude (0 for 0).
inline int bit_length(uint32_t v) {
    // __builtin_clz is undefined for 0, so 0 is answered separately. 5 (binary 101) gives 32 - 29
    // = 3.
    return v ? 32 - __builtin_clz(v) : 0;
}

// Minimum-redundancy code lengths in place over counts sorted ascending (Moffat and
// Katajainen): on return a[i] is the code length of the i-th item.
void minimum_redundancy_lengths(uint64_t* a, int n) {
    if (n == 0)
        return;
    if (n == 1) {
        // A single item needs no bits to tell it apart; optimize_huffman turns this 0 into a
        // usable length of 1.
        a[0] = 0;
        return;
    }
    // Parent links of the merges, left to right.
    a[0] += a[1];
    // One array serves three uses. Slots below root hold the parent index of a merged node, root
    // up to next - 1 the weights of nodes still to be merged, and leaf onwards the counts not yet
    // read. For counts 1, 1, 2, 4 the merges leave 1, 2, 8, 4: node 0 hangs under node 1, and node
    // 1 under node 2, the root of weight 8.
    int root = 0;
    int leaf = 2;
    for (int next = 1; next < n - 1; ++next) {
        // The lighter of the oldest unmerged node and the next leaf is taken; on a tie it is the
        // leaf.
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = static_cast<uint64_t>(next);
        } else {
            a[next] = a[leaf++];
        }
        // The second pick also needs root < next, because slot next is the node being built and
        // must not be merged into itself.
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = static_cast<uint64_t>(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    // Depths of the internal nodes, right to left.
    a[n - 2] = 0;
    // A parent always has a higher index than its children, so going down from the root finds each
    // parent's depth already in place. In the example the depths become 2, 1, 0.
    for (int next = n - 3; next >= 0; --next)
        a[next] = a[a[next]] + 1;
    // Depths of the leaves, right to left.
    int available = 1;
    // available is the number of tree positions at this depth and used how many of them are
    // internal nodes, each of which opens two positions one level down. The others become leaves,
    // filled from the end of the array so that the largest counts get the shortest codes. The
    // example ends as 3, 3, 2, 1.
    int used = 0;
    uint64_t depth = 0;
    root = n - 2;
    int next = n - 1;
    while (available > 0) {
        while (root >= 0 && a[root] == depth) {
            ++used;
            --root;
        }
        while (available > used) {
            a[next--] = depth;
            --available;
        }
        available = 2 * used;
        ++depth;
        used = 0;
    }
}

constexpr size_t kMaxSymbols = 256;

// Quantisation divides by multiplying: floor(n / q) == (n * ceil(2^19 / q)) >> 19 for every
// n below 2^11 and q up to 255 (the error n * (ceil(2^19 / q) * q - 2^19) stays below 2^19).
// A coefficient of 8-bit samples is at most 1024 in magnitude, so n = |c| + q / 2 < 2^11,
// and the product stays below 2^30.
constexpr int kReciprocalBits = 19;

} // namespace

// Builds a table of at most 16-bit codes from symbol frequencies: collect the used symbols, sort
// them, compute ideal lengths, limit the lengths, then list the symbols. def is emptied first, so
// a false return leaves no codes in it.
bool optimize_huffman(const uint32_t* counts, int symbol_count, huffman_def& def) {
    def = huffman_def();
    if (symbol_count < 0 || static_cast<size_t>(symbol_count) > kMaxSymbols)
        return false;

    // The used symbols, after a dummy of count 1 that takes the code of 1-bits only.
    uint32_t count[kMaxSymbols + 1];
    int symbol[kMaxSymbols + 1];
    int n = 0;
    // JPEG does not allow a code made of 1-bits alone. The dummy has the smallest possible count
    // and, standing first in a stable sort, stays ahead of real symbols that also have count 1, so
    // it ends up among the longest codes. Its symbol -1 keeps it out of huffval.
    count[n] = 1;
    symbol[n++] = -1;
    // Starts at 1 to include the dummy's count. The OR of all counts shows which byte positions
    // need sorting.
    uint32_t all_bits = 1;
    for (int s = 0; s < symbol_count; ++s) {
        if (counts[s]) {
            count[n] = counts[s];
            symbol[n++] = s;
            all_bits |= counts[s];
        }
    }

    // Stable radix sort by count, ascending, a byte per step; bytes that are 0 in every
    // count leave the order as it is and are skipped.
    int order[kMaxSymbols + 1];
    int scratch[kMaxSymbols + 1];
    for (int i = 0; i < n; ++i)
        order[i] = i;
    for (int shift = 0; shift < 32; shift += 8) {
        if (((all_bits >> shift) & 0xFF) == 0)
            continue;
        // Counts are stored one slot higher, so that after the running sum start[b] is the first
        // output position of byte value b.
        int start[257] = {};
        for (int i = 0; i < n; ++i)
            ++start[((count[order[i]] >> shift) & 0xFF) + 1];
        for (int b = 0; b < 256; ++b)
            start[b + 1] += start[b];
        for (int i = 0; i < n; ++i)
            scratch[start[(count[order[i]] >> shift) & 0xFF]++] = order[i];
        std::memcpy(order, scratch, sizeof(int) * n);
    }

    // 64 bits, because the merged weights are sums of up to 257 counts of 32 bits each.
    uint64_t length[kMaxSymbols + 1];
    for (int i = 0; i < n; ++i)
        length[i] = count[order[i]];
    minimum_redundancy_lengths(length, n);
    // With no symbol counted, this gives one code of length 1, which is taken away again below,
    // and the result is an empty table with count 0.
    if (n == 1)
        length[0] = 1; // the dummy alone

    // Codes per length; lengths beyond 32 are clamped before they are counted.
    uint32_t per_length[33] = {};
    for (int i = 0; i < n; ++i)
        ++per_length[std::min<uint64_t>(length[i], 32)];
    // JPEG codes have at most 16 bits. Folding the longer ones into length 16 keeps the number of
    // codes but can claim more code space than there is, which the loop below repairs.
    for (int l = 17; l <= 32; ++l) {
        per_length[16] += per_length[l];
        per_length[l] = 0;
    }
    // Measures the code space in units of one 16-bit code: a code of length l takes 2^(16 - l) of
    // the 65536 units.
    uint64_t kraft = 0;
    for (int l = 1; l <= 16; ++l)
        kraft += static_cast<uint64_t>(per_length[l]) << (16 - l);
    // Each round drops one 16-bit code and splits a shorter code into two that are one bit longer.
    // The number of codes stays the same and the space shrinks by one unit. For example, one code
    // for each length 1 to 16 and two of 17 fold into three of length 16, which takes 65537 units;
    // one round turns the 15-bit code into a 16-bit one, leaving four of length 16 and exactly
    // 65536 units.
    while (kraft > (1u << 16)) {
        int j = 15;
        while (j > 0 && per_length[j] == 0)
            --j;
        if (j == 0 || per_length[16] == 0)
            return false; // cannot happen for a complete code
        --per_length[16];
        --per_length[j];
        per_length[j + 1] += 2;
        --kraft;
    }

    // The dummy holds the last code of the longest length.
    int longest = 16;
    while (longest > 0 && per_length[longest] == 0)
        --longest;
    // Removing the dummy from the longest length leaves the code of 1-bits alone unassigned, as
    // build_codes hands out codes in ascending order.
    if (longest > 0)
        --per_length[longest];
    for (int l = 1; l <= 16; ++l)
        def.bits[l - 1] = static_cast<uint8_t>(per_length[l]);

    // Lengths are not tied to symbols after the limiting. Listing the symbols from the highest
    // count down is enough, since build_codes gives the shortest codes to the first entries.
    int k = 0;
    for (int i = n - 1; i >= 0; --i) {
        if (symbol[order[i]] >= 0)
            def.huffval[k++] = static_cast<uint8_t>(symbol[order[i]]);
    }
    def.count = k;
    return true;
}

// ---- output streams ----

output_stream::~output_stream() = default;

cfile_stream::~cfile_stream() {
    // The result of closing is lost here, so a caller that needs to know whether the file is
    // complete must call close itself, as write_jpeg_file does.
    if (m_file)
        close();
}

bool cfile_stream::open(const char* path, unsigned new_mode) {
    if (m_file)
        close();
    if (path)
        m_file = platform::open_file_stream(path, platform::FileMode::Write, nullptr, new_mode);
    m_ok = m_file != nullptr;
    return m_ok;
}

bool cfile_stream::close() {
    // m_ok is never set back to true here, so a write that failed earlier makes close report false
    // as well.
    if (m_file && platform::close_file_stream(m_file) != 0)
        m_ok = false;
    return m_ok;
}

bool cfile_stream::write_bytes(const void* data, size_t length) {
    if (!m_ok || !m_file)
        return false;
    // fwrite returns 0 for an empty item, which the test below would take for an error.
    if (length == 0)
        return true;
    // Writing the data as one item makes the return value 1 only when every byte was taken.
    if (std::fwrite(data, length, 1, m_file.get()) != 1)
        m_ok = false;
    return m_ok;
}

// ---- encoder ----

baseline_encoder::baseline_encoder(output_stream* stream, const encoder_params& params)
    : m_stream(stream), m_params(params) {}

baseline_encoder::~baseline_encoder() {
    release();
}

// Drops the line buffer and returns to pass 0, in which add_scanline refuses lines. m_ok becomes
// true again, so the outcome of an encoding must be read before this call.
void baseline_encoder::release() {
    m_mcu_lines.reset();
    m_pass = 0;
    m_ok = true;
}

// Checks the parameters, derives the MCU layout and the quantisers, and starts the first pass.
// Sizes end at 65535 because the frame header stores them in 16 bits. Refused parameters leave the
// encoder in pass 0.
bool baseline_encoder::setup(int width, int height, int channels) {
    release();
    if (!m_stream || width < 1 || height < 1 || width > 65535 || height > 65535 ||
        (channels != 1 && channels != 3 && channels != 4) || m_params.quality < 1 ||
        m_params.quality > 100 || m_params.subsampling < 0 || m_params.subsampling > 3)
        return false;
    m_width = width;
    m_height = height;
    m_channels = channels;
    m_line_bytes = static_cast<size_t>(width) * channels;

    // The luminance sampling factors decide the MCU size: 8x8 for 0 (grey only) and 1 (full
    // chroma), 16x8 for 2 (chroma halved across) and 16x16 for 3 (halved both ways).
    switch (m_params.subsampling) {
    case 0:
        m_components = 1;
        m_h[0] = m_v[0] = 1;
        break;
    case 1:
        m_components = 3;
        m_h[0] = m_v[0] = 1;
        break;
    case 2:
        m_components = 3;
        m_h[0] = 2;
        m_v[0] = 1;
        break;
    default:
        m_components = 3;
        m_h[0] = m_v[0] = 2;
        break;
    }
    m_h[1] = m_v[1] = m_h[2] = m_v[2] = 1;
    m_mcu_width = 8 * m_h[0];
    m_mcu_height = 8 * m_v[0];
    // Rounds up to whole MCUs: a width of 100 with 16-pixel MCUs gives 115 / 16 * 16 = 112, that
    // is 7 MCUs in a row.
    m_rounded_width = (width + m_mcu_width - 1) / m_mcu_width * m_mcu_width;
    m_mcus_per_row = m_rounded_width / m_mcu_width;
    m_mcu_line_stride = static_cast<size_t>(m_rounded_width) * m_components;
    // Holds a single row of MCUs, with the components interleaved and chroma still at full
    // resolution. The nothrow form turns lack of memory into a false return.
    m_mcu_lines.reset(new (std::nothrow) uint8_t[m_mcu_line_stride * m_mcu_height]);
    if (!m_mcu_lines)
        return false;

    // Quality 50 gives a scale of 100 and leaves the base tables as they are. Quality 65 gives 70,
    // so a base value of 16 becomes (16 * 70 + 50) / 100 = 11.
    const int scale = m_params.quality < 50 ? 5000 / m_params.quality : 200 - 2 * m_params.quality;
    for (int i = 0; i < 64; ++i) {
        const int natural = kZigzag.natural[i];
        const int chroma = m_params.no_chroma_discrimination ? kLuminanceQuant[natural]
                                                             : kChrominanceQuant[natural];
        const int base[2] = {kLuminanceQuant[natural], chroma};
        for (int t = 0; t < 2; ++t) {
            int q = (base[t] * scale + 50) / 100;
            // A 0 would be divided by below, and baseline tables store one byte per entry; the
            // reciprocal is also exact only up to 255.
            q = std::clamp(q, 1, 255);
            // m_quant is kept in zigzag order, as the header stores it, but the half and
            // reciprocal tables in natural order, because encode_block divides before it reorders.
            // For q = 11 they hold 5 and 47663.
            m_quant[t][i] = static_cast<uint8_t>(q);
            m_half[t][natural] = static_cast<uint32_t>(q / 2);
            m_reciprocal[t][natural] = ((1u << kReciprocalBits) + q - 1) / q;
        }
    }

    m_out_room = sizeof m_out;
    // The headers contain the Huffman tables, so with two passes they have to wait until the
    // counting is done. With one pass the standard tables are used and the headers are written at
    // once.
    if (m_params.two_passes) {
        std::memset(m_counts, 0, sizeof m_counts);
        start_pass_1();
    } else {
        set_def(m_huff[0].def, kDcLuminanceBits, kDcLuminanceValues, 12);
        set_def(m_huff[1].def, kDcChrominanceBits, kDcChrominanceValues, 12);
        set_def(m_huff[2].def, kAcLuminanceBits, kAcLuminanceValues, 162);
        set_def(m_huff[3].def, kAcChrominanceBits, kAcChrominanceValues, 162);
        start_pass_2();
    }
    return m_ok;
}

// Both passes must start from the same state. Otherwise the second would meet DC differences the
// first never counted, and such symbols might have no code.
void baseline_encoder::reset_pass() {
    m_bit_buffer = 0;
    m_bit_count = 0;
    m_last_dc[0] = m_last_dc[1] = m_last_dc[2] = 0;
    m_lines_filled = 0;
    m_lines_seen = 0;
}

void baseline_encoder::start_pass_1() {
    reset_pass();
    m_pass = 1;
}

// The codes must be built before any block is coded, and m_pass is set last, after the headers
// have been sent to the stream.
void baseline_encoder::start_pass_2() {
    for (auto& table : m_huff)
        build_codes(table);
    reset_pass();
    write_headers();
    m_pass = 2;
}

// Assigns canonical codes: consecutive numbers within a length, with a 0 appended when the length
// grows. The standard DC luminance table gets 00, then 010 to 110, then 1110. Symbols not in the
// table keep size 0.
void baseline_encoder::build_codes(huffman_table& table) {
    std::memset(table.code, 0, sizeof table.code);
    std::memset(table.size, 0, sizeof table.size);
    uint32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table.def.bits[length - 1] && k < table.def.count; ++i, ++k) {
            const uint8_t symbol = table.def.huffval[k];
            table.code[symbol] = static_cast<uint16_t>(code++);
            table.size[symbol] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
}

void baseline_encoder::write_segment(const uint8_t* data, size_t length) {
    if (m_ok)
        m_ok = m_stream->write_bytes(data, length);
}

void baseline_encoder::write_headers() {
    // Sized for the largest segment, a Huffman table: marker, length, 17 bytes of class and
    // counts, and up to 256 values.
    uint8_t seg[2 + 2 + 17 + 256];

    // The start-of-image marker and a JFIF 1.1 segment of length 16 with no density unit, a 1:1
    // aspect ratio and no thumbnail. A segment length counts its own two bytes but not the marker.
    static const uint8_t soi_app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',
                                       0,    1,    1,    0,    0, 1,  0,   1,   0,   0};
    write_segment(soi_app0, sizeof soi_app0);

    const int tables = m_components == 1 ? 1 : 2;
    for (int t = 0; t < tables; ++t) {
        seg[0] = 0xFF;
        seg[1] = 0xDB;
        seg[2] = 0;
        seg[3] = 67;
        // 67 is the length field (2), the table number (1) and the 64 entries.
        seg[4] = static_cast<uint8_t>(t);
        std::memcpy(seg + 5, m_quant[t], 64);
        write_segment(seg, 69);
    }

    size_t n = 0;
    seg[n++] = 0xFF;
    seg[n++] = 0xC0;
    const int sof_length = 8 + 3 * m_components;
    seg[n++] = static_cast<uint8_t>(sof_length >> 8);
    seg[n++] = static_cast<uint8_t>(sof_length);
    // Bits per sample; height comes before width, both with the high byte first.
    seg[n++] = 8;
    seg[n++] = static_cast<uint8_t>(m_height >> 8);
    seg[n++] = static_cast<uint8_t>(m_height);
    seg[n++] = static_cast<uint8_t>(m_width >> 8);
    seg[n++] = static_cast<uint8_t>(m_width);
    seg[n++] = static_cast<uint8_t>(m_components);
    for (int c = 0; c < m_components; ++c) {
        seg[n++] = static_cast<uint8_t>(c + 1);
        // The sampling factors share a byte: 2x2 luminance gives 34 (0x22), the chroma components
        // 17 (0x11). The next byte selects the quantisation table.
        seg[n++] = static_cast<uint8_t>(m_h[c] * 16 + m_v[c]);
        seg[n++] = c == 0 ? 0 : 1;
    }
    write_segment(seg, n);

    // DC luminance, AC luminance, then DC and AC chrominance.
    static const int dht_order[4] = {0, 2, 1, 3};
    for (int i = 0; i < (m_components == 1 ? 2 : 4); ++i) {
        const int index = dht_order[i];
        const huffman_def& def = m_huff[index].def;
        const int length = 19 + def.count;
        n = 0;
        seg[n++] = 0xFF;
        seg[n++] = 0xC4;
        seg[n++] = static_cast<uint8_t>(length >> 8);
        seg[n++] = static_cast<uint8_t>(length);
        // The high half is the class (0 for DC, 1 for AC) and the low half the table number, so
        // index 2 gives 0x10 and index 3 gives 0x11.
        seg[n++] = static_cast<uint8_t>((index >= 2 ? 16 : 0) + (index & 1));
        std::memcpy(seg + n, def.bits, 16);
        n += 16;
        std::memcpy(seg + n, def.huffval, def.count);
        n += def.count;
        write_segment(seg, n);
    }

    n = 0;
    seg[n++] = 0xFF;
    seg[n++] = 0xDA;
    const int sos_length = 6 + 2 * m_components;
    seg[n++] = 0;
    seg[n++] = static_cast<uint8_t>(sos_length);
    seg[n++] = static_cast<uint8_t>(m_components);
    for (int c = 0; c < m_components; ++c) {
        seg[n++] = static_cast<uint8_t>(c + 1);
        seg[n++] = c == 0 ? 0x00 : 0x11;
    }
    // A baseline scan covers all coefficients, 0 to 63, in one go, without successive
    // approximation.
    seg[n++] = 0;
    seg[n++] = 63;
    seg[n++] = 0;
    write_segment(seg, n);
}

// Takes one line of width x channels bytes, or null to end the pass after exactly height lines; an
// earlier null is refused and changes nothing. With two passes the caller must then send the same
// lines again, since the tables fit only the symbols that were counted.
bool baseline_encoder::add_scanline(const uint8_t* line) {
    if (m_pass != 1 && m_pass != 2)
        return false;
    if (!line) {
        if (m_lines_seen != m_height)
            return false;
        end_pass();
        return m_ok;
    }
    if (!m_ok)
        return false;
    if (m_lines_seen >= m_height)
        return false;
    ++m_lines_seen;

    uint8_t* dst = m_mcu_lines.get() + m_lines_filled * m_mcu_line_stride;
    const int w = m_width;
    if (m_components == 1) {
        if (m_channels == 1) {
            std::memcpy(dst, line, w);
        } else {
            // The weights add up to 65536, so white stays 255. A fourth channel is skipped.
            const uint8_t* p = line;
            for (int x = 0; x < w; ++x, p += m_channels)
                dst[x] =
                    static_cast<uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 32768) >> 16);
        }
        // Repeats the last pixel up to the MCU boundary. Decoders cut the image to its stated
        // width, and a flat continuation avoids an edge that would cost bits.
        std::memset(dst + w, dst[w - 1], m_rounded_width - w);
    } else {
        const uint8_t* p = line;
        uint8_t* q = dst;
        for (int x = 0; x < w; ++x, p += m_channels, q += 3) {
            if (m_channels == 1) {
                q[0] = p[0];
                // 128 is the neutral chroma value, so grey input stays grey.
                q[1] = q[2] = 128;
                continue;
            }
            const int r = p[0], g = p[1], b = p[2];
            q[0] = static_cast<uint8_t>((r * 19595 + g * 38470 + b * 7471 + 32768) >> 16);
            // The weights cancel out for equal r, g and b, which gives 128. Pure blue reaches (255
            // * 32768 + 32768) >> 16 = 128, plus 128 = 256, hence the clamp.
            const int cb = ((b * 32768 - r * 11059 - g * 21709 + 32768) >> 16) + 128;
            const int cr = ((r * 32768 - g * 27439 - b * 5329 + 32768) >> 16) + 128;
            q[1] = static_cast<uint8_t>(std::clamp(cb, 0, 255));
            q[2] = static_cast<uint8_t>(std::clamp(cr, 0, 255));
        }
        for (int x = w; x < m_rounded_width; ++x, q += 3) {
            q[0] = q[-3];
            q[1] = q[-2];
            q[2] = q[-1];
        }
    }

    if (++m_lines_filled == m_mcu_height) {
        encode_mcu_row();
        m_lines_filled = 0;
    }
    return m_ok;
}

void baseline_encoder::end_pass() {
    // Fills an incomplete last MCU row by repeating its last line. A height of 100 with 16-line
    // MCUs leaves 4 lines, so 12 are copied.
    if (m_lines_filled > 0) {
        const uint8_t* last = m_mcu_lines.get() + (m_lines_filled - 1) * m_mcu_line_stride;
        for (int y = m_lines_filled; y < m_mcu_height; ++y)
            std::memcpy(m_mcu_lines.get() + y * m_mcu_line_stride, last, m_mcu_line_stride);
        encode_mcu_row();
        m_lines_filled = 0;
    }
    if (m_pass == 1) {
        // DC symbols are bit lengths from 0 to 11; AC symbols are full bytes.
        optimize_huffman(m_counts[0], 12, m_huff[0].def);
        optimize_huffman(m_counts[2], 256, m_huff[2].def);
        if (m_components == 3) {
            optimize_huffman(m_counts[1], 12, m_huff[1].def);
            optimize_huffman(m_counts[3], 256, m_huff[3].def);
        }
        start_pass_2();
    } else {
        // With 1 to 7 bits waiting this completes one byte, and with none waiting it yields no
        // byte. The padding and the buffered bytes must go out before the end-of-image marker.
        put_bits(0x7F, 7); // fills the last partial byte with 1-bits
        flush_output();
        static const uint8_t eoi[2] = {0xFF, 0xD9};
        write_segment(eoi, 2);
        m_pass = 3;
    }
}

// Codes the buffered lines MCU by MCU. The block order, all luminance blocks and then one block
// for each chroma component, must match the sampling factors in the frame header. Subtracting 128
// centres the samples on zero for the DCT.
void baseline_encoder::encode_mcu_row() {
    int32_t block[64];
    const size_t stride = m_mcu_line_stride;
    const uint8_t* lines = m_mcu_lines.get();

    if (m_components == 1) {
        for (int mx = 0; mx < m_mcus_per_row; ++mx) {
            const uint8_t* src = lines + mx * 8;
            for (int y = 0; y < 8; ++y, src += stride)
                for (int x = 0; x < 8; ++x)
                    block[y * 8 + x] = src[x] - 128;
            encode_block(block, 0);
        }
        return;
    }

    for (int mx = 0; mx < m_mcus_per_row; ++mx) {
        const int x0 = mx * m_mcu_width;
        // Luminance blocks: left to right, top to bottom.
        for (int by = 0; by < m_v[0]; ++by) {
            for (int bx = 0; bx < m_h[0]; ++bx) {
                const uint8_t* src = lines + by * 8 * stride + (x0 + bx * 8) * 3;
                for (int y = 0; y < 8; ++y, src += stride)
                    for (int x = 0; x < 8; ++x)
                        block[y * 8 + x] = src[x * 3] - 128;
                encode_block(block, 0);
            }
        }
        for (int c = 1; c <= 2; ++c) {
            const uint8_t* base = lines + x0 * 3 + c;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    int s;
                    if (m_h[0] == 1) {
                        s = base[y * stride + x * 3];
                    } else if (m_v[0] == 1) {
                        const uint8_t* p = base + y * stride + 2 * x * 3;
                        s = (p[0] + p[3]) >> 1;
                    } else {
                        const uint8_t* p = base + 2 * y * stride + 2 * x * 3;
                        // Alternating the bias like a chessboard keeps the rounding from leaning
                        // one way: a sum of 10 gives 2 on one sample and 3 on its neighbour.
                        const int bias = ((x + y) & 1) ? 2 : 0;
                        s = (p[0] + p[3] + p[stride] + p[stride + 3] + bias) >> 2;
                    }
                    block[y * 8 + x] = s - 128;
                }
            }
            encode_block(block, c);
        }
    }
}

// Transforms and quantises one block, overwriting it, then either counts its symbols (pass 1) or
// writes them. Both branches must produce the same symbols in the same order of rules; a change to
// one needs the same change in the other.
void baseline_encoder::encode_block(int32_t* block, int component) {
    forward_dct(block);

    // Quantise in natural order (rounded to the nearest, halves away from zero), then read
    // the result in zigzag order and note which coefficients are not zero.
    const int table = component == 0 ? 0 : 1;
    const uint32_t* half = m_half[table];
    const uint32_t* reciprocal = m_reciprocal[table];
    int32_t quantised[64];
    for (int i = 0; i < 64; ++i) {
        const int32_t c = block[i];
        // sign is 0 or -1, and (c ^ sign) - sign negates c when it is -1. For c = -40 and q = 11
        // the magnitude is 40 + 5 = 45, 45 * 47663 >> 19 = 4, and the result is -4.
        const int32_t sign = c >> 31;
        const uint32_t magnitude = static_cast<uint32_t>((c ^ sign) - sign) + half[i];
        const int32_t v = static_cast<int32_t>((magnitude * reciprocal[i]) >> kReciprocalBits);
        quantised[i] = (v ^ sign) - sign;
    }
    int32_t coef[64];
    uint64_t nonzero = 0;
    for (int i = 0; i < 64; ++i) {
        coef[i] = quantised[kZigzag.natural[i]];
        nonzero |= static_cast<uint64_t>(coef[i] != 0) << i;
    }
    // DC is coded separately, as the difference from the previous block of the same component.
    // Clearing its bit lets the loops below jump from one non-zero AC coefficient to the next.
    nonzero &= ~uint64_t{1}; // the AC coefficients only

    const int dc_table = table;     // 0 or 1
    const int ac_table = 2 + table; // 2 or 3
    const int diff = coef[0] - m_last_dc[component];
    m_last_dc[component] = coef[0];
    const int dc_size = bit_length(static_cast<uint32_t>(diff < 0 ? -diff : diff));

    if (m_pass == 1) {
        uint32_t* ac_counts = m_counts[ac_table];
        ++m_counts[dc_table][dc_size];
        int last = 0; // zigzag position of the previous non-zero coefficient
        while (nonzero) {
            const int i = __builtin_ctzll(nonzero);
            nonzero &= nonzero - 1;
            int run = i - last - 1;
            last = i;
            // A symbol can state at most 15 zeros, so 0xF0 stands for 16 of them. Non-zero values
            // at positions 1 and 20 have 18 zeros between them: one 0xF0, then run 2. If the value
            // there is 5, of 3 bits, its symbol is 2 * 16 + 3 = 35.
            while (run >= 16) {
                ++ac_counts[0xF0];
                run -= 16;
            }
            const int v = coef[i];
            ++ac_counts[run * 16 + bit_length(static_cast<uint32_t>(v < 0 ? -v : v))];
        }
        // The end-of-block symbol is needed only when zeros follow the last coefficient; a block
        // with a non-zero position 63 ends by itself.
        if (last < 63)
            ++ac_counts[0x00];
        return;
    }

    const huffman_table& dc = m_huff[dc_table];
    const huffman_table& ac = m_huff[ac_table];
    put_coded(dc.code[dc_size], dc.size[dc_size], diff, dc_size);
    int last = 0;
    while (nonzero) {
        const int i = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int run = i - last - 1;
        last = i;
        while (run >= 16) {
            put_bits(ac.code[0xF0], ac.size[0xF0]);
            run -= 16;
        }
        const int v = coef[i];
        const int s = bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
        const int symbol = run * 16 + s;
        put_coded(ac.code[symbol], ac.size[symbol], v, s);
    }
    if (last < 63)
        put_bits(ac.code[0x00], ac.size[0x00]);
}

// A symbol's code followed by the s low bits of the value (of the value - 1 when negative).
inline void baseline_encoder::put_coded(uint32_t code, int code_size, int value, int s) {
    // For -5, value - 1 is -6, whose 3 low bits are 010, the complement of 101. The leading 0
    // tells the decoder that the value is negative.
    const uint32_t bits =
        s ? static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << s) - 1) : 0;
    if (code_size + s <= 25) { // at most 7 bits are waiting: one put fits the 32 bits
        put_bits(code << s | bits, code_size + s);
    } else {
        put_bits(code, code_size);
        put_bits(bits, s);
    }
}

inline void baseline_encoder::put_byte(uint8_t byte) {
    // m_out_room counts down, so the write position is the buffer size less the room. Flushing at
    // 0 keeps room for the next byte.
    m_out[sizeof m_out - m_out_room] = byte;
    if (--m_out_room == 0)
        flush_output();
}

inline void baseline_encoder::put_bits(uint32_t bits, int count) {
    // Size 0 must stop here: with an empty buffer the shift below would be by 32, which is
    // undefined.
    if (count <= 0)
        return;
    m_bit_count += count;
    // Waiting bits sit at the top of the 32-bit buffer and new ones go right below them: 3 waiting
    // and 5 new shift by 24. bits must have nothing set above count.
    m_bit_buffer |= bits << (32 - m_bit_count);
    while (m_bit_count >= 8) {
        const uint8_t byte = static_cast<uint8_t>(m_bit_buffer >> 24);
        put_byte(byte);
        // In the coded data a 0xFF byte must be followed by 0x00, or a decoder would read it as
        // the start of a marker.
        if (byte == 0xFF)
            put_byte(0x00);
        m_bit_buffer <<= 8;
        m_bit_count -= 8;
    }
}

void baseline_encoder::flush_output() {
    const size_t used = sizeof m_out - m_out_room;
    if (used)
        write_segment(m_out, used);
    // The room is restored even when the write failed, so coding the rest of an MCU row cannot run
    // past the buffer.
    m_out_room = sizeof m_out;
}

// Encodes a whole image held in memory, with lines packed without gaps. True means that every
// step, closing included, succeeded; on false the file is not removed here and may be incomplete.
bool write_jpeg_file(const char* path, int width, int height, int channels, const uint8_t* pixels,
                     const encoder_params& params, unsigned new_mode) {
    cfile_stream file;
    if (!file.open(path, new_mode))
        return false;
    if (!pixels || width < 1 || height < 1 || width > 65535 || height > 65535 ||
        (channels != 1 && channels != 3 && channels != 4) || params.quality < 1 ||
        params.quality > 100 || params.subsampling < 0 || params.subsampling > 3) {
        file.close();
        return false;
    }

    bool ok;
    {
        // The inner scope ends the encoder, which keeps a pointer to the stream, before the stream
        // is closed.
        baseline_encoder encoder(&file, params);
        ok = encoder.setup(width, height, channels);
        const size_t line_bytes = static_cast<size_t>(width) * channels;
        for (int pass = 0; ok && pass < (params.two_passes ? 2 : 1); ++pass) {
            for (int y = 0; ok && y < height; ++y)
                ok = encoder.add_scanline(pixels + y * line_bytes);
            ok = ok && encoder.add_scanline(nullptr);
        }
        // Pass 3 is reached only after the end-of-image marker was handed over. It has to be read
        // before release sets the pass back to 0.
        ok = ok && encoder.pass() == 3;
        encoder.release();
    }
    // Closed on its own line so that the file is closed even when encoding failed.
    const bool closed = file.close();
    return ok && closed;
}

} // namespace jpegenc
