// The JPEG encoder against an independent decoder: every file decodes without a warning, its
// coefficients are those of the exact DCT, its tables follow the standard.
#include "sources/fingerprint/jpeg/jpegenc.h"
#include "fingerprint/jpeg_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using jpeg_check::HuffTable;

// Owns a directory of its own for one test and removes it with its contents at the end. When it
// cannot be created, path_ stays empty and ok() returns false.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "jpegenc_XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        if (made)
            path_ = made;
    }
    ~TempDir() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// Samples are interleaved and rows follow one another without padding.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<uint8_t> pixels;
    // For a width of 5 and 3 channels, at(2, 1, 0) is sample (1 * 5 + 2) * 3 = 21. The coordinates
    // are not checked.
    uint8_t at(int x, int y, int c) const {
        return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
    }
};

// The numeric value of a pattern appears in the failure messages of the coefficient test, so the
// order here decides how those are read.
enum class Pattern { Noise, Gradient, Checker, Blocks, Flat, Ridges };

// The same arguments give the same pixels, because the generator is seeded on entry. The seed
// matters for Noise and Ridges, and flat for Flat alone.
Image make_image(int w, int h, int channels, Pattern pattern, unsigned seed = 1,
                 uint8_t flat = 128) {
    Image img{w, h, channels, std::vector<uint8_t>(static_cast<size_t>(w) * h * channels)};
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                int v = 0;
                switch (pattern) {
                case Pattern::Noise:
                    v = static_cast<int>(rng() & 255);
                    break;
                case Pattern::Gradient:
                    // The max keeps a side of one pixel from dividing by zero. With three channels
                    // the highest value is 150 + 60 + 40 = 250, so nothing wraps in the cast to a
                    // byte.
                    v = x * 150 / std::max(1, w - 1) + y * 60 / std::max(1, h - 1) + c * 20;
                    break;
                case Pattern::Checker:
                    // Neighbouring samples swing over the full range, which puts the energy into
                    // the highest frequencies. Adding c inverts every second channel, so colour
                    // images get strong chroma too.
                    v = ((x + y + c) & 1) ? 255 : 0;
                    break;
                case Pattern::Blocks:
                    // The squares line up with the 8x8 blocks, so a grey block is flat while the
                    // DC jumps between neighbours. At quality 100 it goes from 8 * -128 = -1024 to
                    // 8 * 127 = 1016, a difference of 2040 that needs the 11-bit size.
                    v = (((x / 8) + (y / 8) + c) & 1) ? 255 : 0;
                    break;
                case Pattern::Flat:
                    v = flat;
                    break;
                case Pattern::Ridges: {
                    // Fingerprint-like: curved ridges with some noise.
                    double r = std::hypot(x - w * 0.5, (y - h * 0.45) * 1.3);
                    double s = std::sin(r / 2.7 + 0.4 * std::sin(x * 0.05));
                    // The sine gives 38 to 218 and the noise adds -10 to 10. The channel offset
                    // can push the sum above 255, which the clamp below catches.
                    v = static_cast<int>(128 + 90 * s + static_cast<int>(rng() % 21) - 10);
                    v = std::clamp(v + c * 20, 0, 255);
                    break;
                }
                }
                img.pixels[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<uint8_t>(v);
            }
        }
    }
    return img;
}

// Fields not set here keep the encoder's own defaults.
jpegenc::encoder_params params(int quality, int subsampling, bool two_passes) {
    jpegenc::encoder_params p;
    p.quality = quality;
    p.subsampling = subsampling;
    p.two_passes = two_passes;
    return p;
}

bool encode(const std::string& path, const Image& img, const jpegenc::encoder_params& p) {
    return jpegenc::write_jpeg_file(path.c_str(), img.width, img.height, img.channels,
                                    img.pixels.data(), p);
}

// Code length of each symbol of a table (0 when absent).
std::vector<int> code_lengths(const uint8_t* bits, const uint8_t* values, int symbols) {
    std::vector<int> len(symbols, 0);
    // values lists the symbols by rising code length, so k runs on across the lengths. Counts 0,
    // 1, 2 with symbols 5, 0, 3 give symbol 5 two bits, and symbols 0 and 3 three bits.
    int k = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < bits[l - 1]; ++i)
            len[values[k++]] = l;
    return len;
}

// A table as the standard allows it in a baseline file.
void expect_valid_table(const HuffTable& t) {
    SCOPED_TRACE("table class " + std::to_string(t.table_class) + " id " + std::to_string(t.id));
    int count = 0;
    uint64_t kraft = 0;
    for (int l = 1; l <= 16; ++l) {
        // A code of length l covers 2^(16 - l) of the 65536 possible 16-bit patterns. One 1-bit
        // code takes 32768 of them and two would fill the space, leaving no room for the reserved
        // code.
        count += t.bits[l - 1];
        kraft += static_cast<uint64_t>(t.bits[l - 1]) << (16 - l);
    }
    EXPECT_EQ(static_cast<size_t>(count), t.values.size());
    EXPECT_GE(count, 1);
    // Baseline DC symbols are the sizes 0 to 11, which makes 12.
    EXPECT_LE(count, t.table_class == 0 ? 12 : 256);
    // The canonical codes fill the code space from 0 upwards; the all-ones code is free only
    // when the sum stays below the whole space.
    EXPECT_LT(kraft, 1u << 16) << "the code of 1-bits only is used";
    std::set<int> seen(t.values.begin(), t.values.end());
    EXPECT_EQ(seen.size(), t.values.size()) << "duplicate symbols";
    for (uint8_t v : t.values) {
        if (t.table_class == 0) {
            EXPECT_LE(v, 11);
        } else {
            // An AC symbol packs the run of zeros in its high half and the size of the next
            // coefficient in its low half. Size 0 carries no coefficient and is allowed as end of
            // block (0x00) or as a run of 16 zeros (0xF0).
            const int size = v & 15, run = v >> 4;
            EXPECT_LE(size, 10);
            if (size == 0) {
                EXPECT_TRUE(run == 0 || run == 15) << int(v);
            }
        }
    }
}

// Structure, decoding and tables of one written file.
jpeg_check::Structure check_file(const std::string& path, const Image& img,
                                 const jpegenc::encoder_params& p) {
    // The function returns a value, so it uses EXPECT checks throughout: the fatal ASSERT forms
    // work in void functions only. Later checks therefore still run after a failure.
    const auto bytes = jpeg_check::read_file(path);
    auto s = jpeg_check::parse(bytes);
    EXPECT_TRUE(s.ok) << s.error;
    EXPECT_TRUE(s.app0_jfif);
    EXPECT_TRUE(s.ends_with_eoi);
    EXPECT_TRUE(s.stuffing_ok) << "a 0xFF in the scan is not followed by 0x00";
    // Subsampling 0 asks for a grey file whatever the number of channels in the image.
    const int comps = p.subsampling == 0 ? 1 : 3;
    // The order is fixed: a grey file has one quantisation and two Huffman segments, a colour file
    // two and four, with one table in each segment. A merged or extra segment fails this
    // comparison even though a decoder would accept it.
    const std::vector<uint8_t> expected_markers =
        comps == 1 ? std::vector<uint8_t>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9}
                   : std::vector<uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4,
                                          0xC4, 0xC4, 0xC4, 0xDA, 0xD9};
    EXPECT_EQ(s.markers, expected_markers);
    EXPECT_EQ(s.width, img.width);
    EXPECT_EQ(s.height, img.height);
    EXPECT_EQ(s.components, comps);
    for (const auto& t : s.dht)
        expect_valid_table(t);

    // libjpeg recovers from much damage with just a warning, so the warning count is checked as
    // well as success.
    auto d = jpeg_check::decode_file(path);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.warnings, 0) << d.error;
    EXPECT_EQ(d.width, img.width);
    EXPECT_EQ(d.height, img.height);
    EXPECT_EQ(d.components, comps);
    return s;
}

// ---- the code-length builder ----

struct Built {
    // The table as the encoder made it: counts per length and symbols in code order.
    jpegenc::huffman_def def;
    // The same table seen by symbol: len[s] is the code length of s, or 0 when s has no code.
    std::vector<int> len;
};

// Runs the builder and checks what has to hold for whatever counts it gets, so the tests that call
// this add just their special expectations.
Built build(const std::vector<uint32_t>& counts) {
    Built b;
    EXPECT_TRUE(jpegenc::optimize_huffman(counts.data(), static_cast<int>(counts.size()), b.def));
    b.len = code_lengths(b.def.bits, b.def.huffval, static_cast<int>(counts.size()));
    // Always a valid table of exactly the used symbols.
    HuffTable t;
    t.table_class = 1;
    std::copy(b.def.bits, b.def.bits + 16, t.bits.begin());
    t.values.assign(b.def.huffval, b.def.huffval + b.def.count);
    uint64_t kraft = 0;
    int count = 0;
    std::set<int> seen;
    for (int l = 1; l <= 16; ++l) {
        count += b.def.bits[l - 1];
        kraft += static_cast<uint64_t>(b.def.bits[l - 1]) << (16 - l);
    }
    EXPECT_EQ(count, b.def.count);
    // Strictly less than the full space: at least one pattern stays free, which keeps the code
    // made of 1 bits out of use.
    EXPECT_LT(kraft, 1u << 16);
    for (int i = 0; i < b.def.count; ++i)
        seen.insert(b.def.huffval[i]);
    EXPECT_EQ(seen.size(), static_cast<size_t>(b.def.count));
    for (size_t s = 0; s < counts.size(); ++s) {
        // A symbol has a code exactly when it occurs. A missing code would make it impossible to
        // write, and an unneeded one would waste code space.
        EXPECT_EQ(counts[s] != 0, b.len[s] != 0) << "symbol " << s;
        EXPECT_LE(b.len[s], 16);
    }
    // More frequent symbols never get longer codes.
    for (size_t a = 0; a < counts.size(); ++a)
        for (size_t c = 0; c < counts.size(); ++c)
            if (counts[a] && counts[c] && counts[a] > counts[c]) {
                // Symbols with equal counts are not compared, since ties may be broken either way.
                // The property has to survive the limit to 16 bits too.
                EXPECT_LE(b.len[a], b.len[c]) << a << " vs " << c;
            }
    return b;
}

// Cost of an optimal (unlimited) code over the counts plus the dummy of count 1.
uint64_t optimal_cost_with_dummy(const std::vector<uint32_t>& counts, int* max_length) {
    // w is the total count below a node and depth the height of its subtree, 0 for a single
    // symbol.
    struct Node {
        uint64_t w;
        int depth;
    };
    // priority_queue puts the largest element on top; comparing with > turns that round, so top()
    // gives the smallest weight.
    auto cmp = [](const Node& a, const Node& b) { return a.w > b.w; };
    std::priority_queue<Node, std::vector<Node>, decltype(cmp)> q(cmp);
    // The dummy symbol stands for the reserved code. It takes part in the merging like a real
    // symbol of count 1.
    q.push({1, 0});
    for (uint32_t c : counts)
        if (c)
            q.push({c, 0});
    uint64_t cost = 0;
    int depth = 0;
    while (q.size() > 1) {
        Node a = q.top();
        q.pop();
        Node b = q.top();
        q.pop();
        // A merge adds one bit to the code of each symbol below it, so the sum of the merged
        // weights is the total length. Counts 3 and 1 with the dummy merge to 2 and then 5: the
        // cost 7 equals 3 * 1 + 1 * 2 + 1 * 2.
        cost += a.w + b.w;
        // The last merge is the root, so depth ends as the longest code of this tree. With no
        // symbols but the dummy there is no merge and it stays 0.
        depth = std::max(a.depth, b.depth) + 1;
        q.push({a.w + b.w, depth});
    }
    if (max_length)
        *max_length = depth;
    return cost;
}

// Computes the bits the built table spends, counted like optimal_cost_with_dummy so that the two
// can be compared directly.
uint64_t cost_with_dummy(const std::vector<uint32_t>& counts, const Built& b) {
    uint64_t cost = 0;
    for (size_t s = 0; s < counts.size(); ++s)
        cost += static_cast<uint64_t>(counts[s]) * b.len[s];
    // The code space is complete with the dummy, which holds the last code of the longest
    // length: the free space tells its length.
    uint64_t kraft = 0;
    for (int l = 1; l <= 16; ++l)
        kraft += static_cast<uint64_t>(b.def.bits[l - 1]) << (16 - l);
    const uint64_t free_space = (1u << 16) - kraft;
    // A number with a single bit set has no bit in common with its predecessor. More than one bit
    // here would mean that the free space cannot be a single code.
    EXPECT_EQ(free_space & (free_space - 1), 0u) << "the free space is one code";
    // For a single 1-bit code the free space is 32768 = 2^15, so the dummy has 16 - 15 = 1 bit.
    const int dummy = 16 - static_cast<int>(std::log2(static_cast<double>(free_space)));
    return cost + static_cast<uint64_t>(dummy);
}

TEST(HuffmanBuilder, OneSymbolGetsOneBit) {
    // The first symbol, one in the middle and the last that a byte can hold.
    for (int symbol : {0, 5, 255}) {
        std::vector<uint32_t> counts(256, 0);
        counts[symbol] = 1234;
        Built b = build(counts);
        EXPECT_EQ(b.def.count, 1);
        EXPECT_EQ(b.def.bits[0], 1);
        EXPECT_EQ(b.def.huffval[0], symbol);
        EXPECT_EQ(b.len[symbol], 1);
    }
}

// Having nothing to encode counts as success with an empty table, not as an error.
TEST(HuffmanBuilder, NoSymbolGivesAnEmptyTable) {
    std::vector<uint32_t> counts(12, 0);
    jpegenc::huffman_def def;
    EXPECT_TRUE(jpegenc::optimize_huffman(counts.data(), 12, def));
    EXPECT_EQ(def.count, 0);
    for (uint8_t b : def.bits)
        EXPECT_EQ(b, 0);
    // A symbol is stored in one byte, so 257 of them are refused. The vector holds 12 counts, so
    // the refusal has to come before they are read.
    EXPECT_FALSE(jpegenc::optimize_huffman(counts.data(), 257, def));
}

TEST(HuffmanBuilder, EqualCounts) {
    for (int n : {2, 3, 4, 7, 12, 100, 255, 256}) {
        SCOPED_TRACE(n);
        // The used symbols are spread over the range instead of packed at the start: for n = 3
        // they are 0, 85 and 170. As n is at most 256, no two of them fall together.
        std::vector<uint32_t> counts(256, 0);
        for (int i = 0; i < n; ++i)
            counts[i * 256 / n] = 50;
        Built b = build(counts);
        EXPECT_EQ(b.def.count, n);
        // 99 lies above the longest possible code, so the first used symbol replaces it.
        int lo = 99, hi = 0;
        for (int l : b.len)
            if (l) {
                lo = std::min(lo, l);
                hi = std::max(hi, l);
            }
        EXPECT_LE(hi - lo, 1) << "equal counts get lengths that differ by at most one";
        int max_len = 0;
        EXPECT_EQ(cost_with_dummy(counts, b), optimal_cost_with_dummy(counts, &max_len));
    }
}

// The unlimited code is the cheapest there is. Where it stays within 16 bits, the limit costs
// nothing and the builder has to reach the same cost; the lengths themselves may differ when
// weights tie.
TEST(HuffmanBuilder, OptimalWhenNoLimitIsNeeded) {
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint32_t> counts(256, 0);
        // The same symbol can be drawn twice, so this is the most symbols in use, not the exact
        // number. Early rounds have small counts with many ties, later ones counts up to 2^31 - 1.
        const int used = 1 + static_cast<int>(rng() % 256);
        for (int i = 0; i < used; ++i)
            counts[rng() % 256] = 1 + rng() % (round < 25 ? 1000 : 0x7FFFFFFF);
        int max_len = 0;
        const uint64_t best = optimal_cost_with_dummy(counts, &max_len);
        // Here a 16-bit code may have to cost more than the unlimited one, so the costs cannot be
        // compared.
        if (max_len > 16)
            continue;
        Built b = build(counts);
        EXPECT_EQ(cost_with_dummy(counts, b), best) << "round " << round;
    }
}

// Each set of counts is first shown to be as deep as the case needs, where that matters, and then
// given to build, which checks the table's general rules.
TEST(HuffmanBuilder, CountsThatForceLengthsBeyond16) {
    // Fibonacci counts give a code as deep as there are symbols.
    std::vector<uint32_t> counts(256, 0);
    uint32_t a = 1, b = 1;
    // The 40th value is 102334155, well within 32 bits.
    for (int i = 0; i < 40; ++i) {
        counts[i * 3] = a;
        uint32_t c = a + b;
        a = b;
        b = c;
    }
    int max_len = 0;
    // Just the depth is wanted here; the returned cost is dropped.
    optimal_cost_with_dummy(counts, &max_len);
    ASSERT_GT(max_len, 16);
    Built built = build(counts);
    EXPECT_EQ(built.def.count, 40);
    // Clamping should use the full 16 bits, not stop short of them.
    EXPECT_EQ(*std::max_element(built.len.begin(), built.len.end()), 16);

    // Powers of two: a chain of 32, and counts that sum beyond 32 bits.
    std::vector<uint32_t> powers(256, 0);
    for (int i = 0; i < 32; ++i)
        powers[255 - i * 5] = 1u << i;
    // The dummy and the count 1 merge to 2, which meets the count 2 and gives 4, and so on: 32
    // merges, each one level deeper. The last sum is 2^32, one more than 32 bits can hold.
    optimal_cost_with_dummy(powers, &max_len);
    ASSERT_EQ(max_len, 32);
    Built chain = build(powers);
    EXPECT_EQ(chain.def.count, 32);
    // Symbol 100 holds 2^31, half of the total weight with the dummy, so one bit is its fair
    // share.
    EXPECT_EQ(chain.len[255 - 31 * 5], 1);

    // Fibonacci counts from 2, 3 merge without ties into a chain deeper than 32.
    std::vector<uint32_t> fib(256, 0);
    a = 2;
    b = 3;
    // The 44th count is 1836311903. The last sum wraps around but is not stored; a loop of 46
    // rounds would store a wrapped count and break the sequence.
    for (int i = 0; i < 44; ++i) {
        fib[i * 5 + 1] = a;
        uint32_t c = a + b;
        a = b;
        b = c;
    }
    optimal_cost_with_dummy(fib, &max_len);
    ASSERT_GT(max_len, 32) << "the case must need clamping beyond 32";
    Built deep = build(fib);
    EXPECT_EQ(deep.def.count, 44);
    EXPECT_EQ(*std::max_element(deep.len.begin(), deep.len.end()), 16);

    // Counts near the 32-bit limit: the sort uses every byte and sums exceed 32 bits.
    std::vector<uint32_t> big(256, 0);
    // The counts fall from 0xFFFFFFFF to 0x010000FE for symbol 255, so they are distinct and none
    // is zero: all 256 symbols are in use.
    for (int i = 0; i < 256; ++i)
        big[i] = 0xFFFFFFFFu - static_cast<uint32_t>(i) * 0x00FFFFFFu;
    Built b2 = build(big);
    EXPECT_EQ(b2.def.count, 256);

    // Many symbols of count 1 under a few huge ones.
    std::vector<uint32_t> skewed(256, 1);
    // The first count is more than nine tenths of the total, so its symbol has to keep the one-bit
    // code however the 253 rare ones are fitted into the rest.
    skewed[0] = 0xF0000000u;
    skewed[1] = 0x0F000000u;
    skewed[2] = 0x00F00000u;
    Built b3 = build(skewed);
    EXPECT_EQ(b3.len[0], 1);
}

// ---- files ----

class JpegEncoder : public ::testing::Test {
protected:
    // Built anew for each test, so files with the same name in different tests do not meet.
    TempDir dir;
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
};

// The tables are read back from written files through libjpeg, which gives them in natural order,
// the same order as the reference.
TEST_F(JpegEncoder, QuantisationTablesAreThoseOfLibjpeg) {
    const Image img = make_image(16, 16, 3, Pattern::Gradient);
    // 49, 50 and 51 surround the point where libjpeg's scaling changes from 5000 / quality to 200
    // - 2 * quality.
    for (int quality : {1, 10, 25, 49, 50, 51, 65, 75, 90, 99, 100}) {
        SCOPED_TRACE(quality);
        const std::string path = dir.file("q" + std::to_string(quality) + ".jpg");
        ASSERT_TRUE(encode(path, img, params(quality, 1, false)));
        auto coef = jpeg_check::read_coefficients(path);
        ASSERT_TRUE(coef.ok) << coef.error;
        ASSERT_EQ(coef.components.size(), 3u);
        EXPECT_EQ(coef.components[0].quant, jpeg_check::libjpeg_quant_table(quality, 0));
        EXPECT_EQ(coef.components[1].quant, jpeg_check::libjpeg_quant_table(quality, 1));
        EXPECT_EQ(coef.components[2].quant, jpeg_check::libjpeg_quant_table(quality, 1));
    }
    // The agent's quality: the first luminance entry 16 becomes 11.
    jpegenc::cfile_stream sink;
    ASSERT_TRUE(sink.open(dir.file("agent.jpg").c_str()));
    // From here the tables are read straight from the encoder after setup; no lines are encoded
    // and the file is not read back.
    jpegenc::baseline_encoder enc(&sink, params(65, 0, true));
    ASSERT_TRUE(enc.setup(8, 8, 1));
    // Quality 65 scales by 200 - 130 = 70 percent: (16 * 70 + 50) / 100 = 11 in whole numbers.
    EXPECT_EQ(enc.quant_table(0)[0], 11);
    // Quality 1 saturates every entry, 100 gives all 1s.
    jpegenc::baseline_encoder q1(&sink, params(1, 1, true));
    ASSERT_TRUE(q1.setup(8, 8, 1));
    jpegenc::baseline_encoder q100(&sink, params(100, 1, true));
    ASSERT_TRUE(q100.setup(8, 8, 1));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(q1.quant_table(0)[i], 255);
        EXPECT_EQ(q1.quant_table(1)[i], 255);
        EXPECT_EQ(q100.quant_table(0)[i], 1);
        EXPECT_EQ(q100.quant_table(1)[i], 1);
    }
    // Without chroma discrimination the chrominance table is the luminance one.
    auto p = params(65, 1, true);
    p.no_chroma_discrimination = true;
    jpegenc::baseline_encoder same(&sink, p);
    ASSERT_TRUE(same.setup(8, 8, 1));
    EXPECT_TRUE(std::equal(same.quant_table(0), same.quant_table(0) + 64, same.quant_table(1)));
}

// Without a first pass there are no statistics, so the file has to carry the standard tables
// unchanged.
TEST_F(JpegEncoder, OnePassUsesTheStandardHuffmanTables) {
    const Image img = make_image(24, 16, 3, Pattern::Ridges);
    const std::string path = dir.file("std.jpg");
    ASSERT_TRUE(encode(path, img, params(75, 1, false)));
    auto s = check_file(path, img, params(75, 1, false));
    ASSERT_EQ(s.dht.size(), 4u);
    // File order: DC luminance, AC luminance, DC chrominance, AC chrominance.
    const int std_index[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) {
        const HuffTable expected = jpeg_check::libjpeg_std_table(std_index[i]);
        EXPECT_EQ(s.dht[i].table_class, expected.table_class);
        EXPECT_EQ(s.dht[i].id, expected.id);
        EXPECT_EQ(s.dht[i].bits, expected.bits);
        EXPECT_EQ(s.dht[i].values, expected.values);
    }
    // A sampling byte of 0x11 means one block each way, so subsampling 1 keeps chroma at full
    // size. In the scan header 0x11 selects DC table 1 and AC table 1.
    EXPECT_EQ(s.sof_components,
              (std::vector<std::array<int, 3>>{{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}}));
    EXPECT_EQ(s.sos_components, (std::vector<std::array<int, 2>>{{1, 0x00}, {2, 0x11}, {3, 0x11}}));
}

TEST_F(JpegEncoder, EveryFileDecodesCleanly) {
    // A single pixel, one exact block, and sizes just below and above multiples of 8, 16 and 32,
    // where padding differs most.
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {10, 10}, {17, 9}, {31, 33}, {8, 8}};
    int files = 0;
    for (auto [w, h] : sizes) {
        for (int channels : {1, 3, 4}) {
            // The parity of width plus channels picks the pattern, and the seed depends on both,
            // so a failing combination can be repeated.
            const Image img =
                make_image(w, h, channels, (w + channels) % 2 ? Pattern::Noise : Pattern::Ridges,
                           static_cast<unsigned>(w * 7 + channels));
            for (int sub = 0; sub <= 3; ++sub) {
                for (int quality : {1, 50, 65, 100}) {
                    // Indexed by the bool of the inner loop: 0 for one pass, 1 for two.
                    size_t scan[2] = {0, 0};
                    for (bool two : {false, true}) {
                        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " channels " +
                                     std::to_string(channels) + " sub " + std::to_string(sub) +
                                     " quality " + std::to_string(quality) +
                                     (two ? " two passes" : " one pass"));
                        // The running number gives each of the 480 encodings a file of its own.
                        const std::string path = dir.file(
                            std::string("m").append(std::to_string(files++)).append(".jpg"));
                        ASSERT_TRUE(encode(path, img, params(quality, sub, two)));
                        scan[two] = check_file(path, img, params(quality, sub, two)).scan_bytes;
                    }
                    // Equal sizes are allowed, since a very small scan may gain nothing. The
                    // comparison includes stuffed bytes.
                    EXPECT_LE(scan[1], scan[0]) << "optimised tables give a larger scan";
                }
            }
        }
    }
}

TEST_F(JpegEncoder, DecodedPixelsAreCloseToTheSource) {
    // The limits are in steps of the 0 to 255 range: the worst single sample, and the mean over
    // all samples of all components.
    struct Case {
        int channels, sub, quality;
        double max_error, mean_error;
    };
    const Image grey = make_image(37, 29, 1, Pattern::Ridges, 3);
    // In this gradient the channels differ by a constant 20, so chroma is the same everywhere and
    // subsampling loses next to nothing. A noisy colour image would need far wider limits.
    const Image rgb = make_image(37, 29, 3, Pattern::Gradient, 3);
    for (const Case& c : {Case{1, 0, 100, 3, 0.8}, Case{1, 0, 65, 60, 6}, Case{3, 1, 100, 6, 1.5},
                          Case{3, 2, 90, 30, 4}, Case{3, 3, 90, 40, 4}}) {
        SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.sub) + "/" +
                     std::to_string(c.quality));
        const Image& img = c.channels == 1 ? grey : rgb;
        // The cases reuse one name, so each file is decoded before the next encoding overwrites
        // it.
        const std::string path = dir.file("px.jpg");
        ASSERT_TRUE(encode(path, img, params(c.quality, c.sub, true)));
        auto d = jpeg_check::decode_file(path);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.components, c.sub == 0 ? 1 : 3);
        double worst = 0, sum = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                for (int k = 0; k < d.components; ++k) {
                    double e = std::abs(
                        int(d.pixels[(static_cast<size_t>(y) * img.width + x) * d.components + k]) -
                        int(img.at(x, y, k)));
                    worst = std::max(worst, e);
                    sum += e;
                }
        const double mean = sum / (img.width * img.height * d.components);
        EXPECT_LE(worst, c.max_error);
        EXPECT_LE(mean, c.mean_error);
    }
}

// The planes the encoder transforms: converted, filled out to whole MCUs, subsampled.
std::vector<std::vector<int>> reference_planes(const Image& img, int sub, std::vector<int>& pw,
                                               std::vector<int>& ph) {
    // Does the encoder's colour conversion and padding a second time in plain integer code. The
    // rounding has to match the encoder exactly, or errors would look like DCT faults.
    const int comps = sub == 0 ? 1 : 3;
    // An MCU is 8x8 pixels for subsampling 0 and 1, 16x8 for 2 and 16x16 for 3.
    const int mh = sub >= 2 ? 16 : 8, mv = sub == 3 ? 16 : 8;
    // Rounds up to whole MCUs: 17x9 with subsampling 3 becomes 32x16.
    const int rw = (img.width + mh - 1) / mh * mh, rh = (img.height + mv - 1) / mv * mv;
    std::vector<std::vector<int>> full(comps, std::vector<int>(static_cast<size_t>(rw) * rh));
    for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < rw; ++x) {
            // Positions beyond the image repeat its last column and row.
            const int sx = std::min(x, img.width - 1), sy = std::min(y, img.height - 1);
            int r = img.at(sx, sy, 0), g = r, b = r;
            if (img.channels >= 3) {
                g = img.at(sx, sy, 1);
                b = img.at(sx, sy, 2);
            }
            // The weights are in 65536ths and add up to exactly 65536, so grey input with r = g =
            // b comes out unchanged; 32768 rounds to the nearest.
            const int yv = (r * 19595 + g * 38470 + b * 7471 + 32768) >> 16;
            full[0][static_cast<size_t>(y) * rw + x] = yv;
            if (comps == 3) {
                int cb = 128, cr = 128;
                if (img.channels >= 3) {
                    // The weights cancel to zero for grey, which gives exactly 128. Pure blue
                    // reaches (255 * 32768 + 32768) >> 16 = 128, so 256 after the offset, and the
                    // clamp is needed.
                    cb = std::clamp(((b * 32768 - r * 11059 - g * 21709 + 32768) >> 16) + 128, 0,
                                    255);
                    cr = std::clamp(((r * 32768 - g * 27439 - b * 5329 + 32768) >> 16) + 128, 0,
                                    255);
                }
                full[1][static_cast<size_t>(y) * rw + x] = cb;
                full[2][static_cast<size_t>(y) * rw + x] = cr;
            }
        }
    }
    pw.assign(comps, rw);
    ph.assign(comps, rh);
    // How many full-size samples one chroma sample covers across and down. The padded sizes are
    // multiples of the MCU, so the divisions below leave no remainder.
    const int fx = mh / 8, fy = mv / 8;
    for (int c = 1; c < comps; ++c) {
        const int cw = rw / fx, ch = rh / fy;
        std::vector<int> plane(static_cast<size_t>(cw) * ch);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                auto p = [&](int dx, int dy) {
                    return full[c][static_cast<size_t>(y * fy + dy) * rw + x * fx + dx];
                };
                // Pairs are averaged rounding down. For groups of four the rounding term
                // alternates between 0 and 2 in a checkerboard, so the error does not lean one
                // way: a sum of 402 gives 100 on even positions and 101 on odd ones.
                int v;
                if (fx == 1)
                    v = p(0, 0);
                else if (fy == 1)
                    v = (p(0, 0) + p(1, 0)) >> 1;
                else
                    v = (p(0, 0) + p(1, 0) + p(0, 1) + p(1, 1) + (((x + y) & 1) ? 2 : 0)) >> 2;
                plane[static_cast<size_t>(y) * cw + x] = v;
            }
        // The lambda reads the full-size plane until the last sample, so the smaller plane is
        // built apart and replaces it only now.
        full[c] = std::move(plane);
        pw[c] = cw;
        ph[c] = ch;
    }
    return full;
}

// Compares a file's stored coefficients with a DCT computed in floating point straight from the
// definition. A failed ASSERT leaves this function but not the calling test, which goes on to its
// next image.
void expect_exact_dct(const std::string& path, const Image& img, int sub, const std::string& what) {
    SCOPED_TRACE(what);
    auto coef = jpeg_check::read_coefficients(path);
    ASSERT_TRUE(coef.ok) << coef.error;
    EXPECT_EQ(coef.warnings, 0);
    std::vector<int> pw, ph;
    auto planes = reference_planes(img, sub, pw, ph);
    ASSERT_EQ(coef.components.size(), planes.size());
    // cosines[x][u] is the wave of frequency u at sample x; the same table serves both directions.
    static double cosines[8][8];
    for (int x = 0; x < 8; ++x)
        for (int u = 0; u < 8; ++u)
            cosines[x][u] = std::cos((2 * x + 1) * u * M_PI / 16);
    size_t compared = 0, exact = 0;
    double worst = 0;
    for (size_t c = 0; c < planes.size(); ++c) {
        const auto& comp = coef.components[c];
        // The loops run over libjpeg's block counts, while rows of the reference plane are pw[c]
        // samples apart. The plane can be wider or taller, and blocks there that just complete an
        // MCU are not compared.
        for (int by = 0; by < comp.height_in_blocks; ++by) {
            for (int bx = 0; bx < comp.width_in_blocks; ++bx) {
                const auto& got = comp.blocks[static_cast<size_t>(by) * comp.width_in_blocks + bx];
                for (int v = 0; v < 8; ++v) {
                    for (int u = 0; u < 8; ++u) {
                        double sum = 0;
                        for (int y = 0; y < 8; ++y)
                            for (int x = 0; x < 8; ++x)
                                sum += (planes[c][static_cast<size_t>(by * 8 + y) * pw[c] + bx * 8 +
                                                  x] -
                                        128) *
                                       cosines[x][u] * cosines[y][v];
                        // Frequency 0 is scaled by the root of one half in each direction. In a
                        // flat block the sum is 64 * (value - 128), and 0.25 * 0.5 * 64 makes the
                        // DC 8 * (value - 128).
                        const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
                        const double f = 0.25 * cu * cv * sum;
                        const int q = comp.quant[v * 8 + u];
                        const long expected = std::lround(f / q);
                        const int actual = got[v * 8 + u];
                        ++compared;
                        if (actual == expected)
                            ++exact;
                        // Measures the distance to the unrounded value. Perfect rounding stays
                        // within 0.5, so the excess over that shows how far the encoder's
                        // arithmetic drifts.
                        worst = std::max(worst, std::abs(actual - f / q));
                        ASSERT_LE(std::abs(actual - expected), 1)
                            << "component " << c << " block " << bx << "," << by << " coefficient "
                            << u << "," << v << " exact " << f / q;
                    }
                }
            }
        }
    }
    // Off by one only where the exact value lies next to a rounding boundary.
    EXPECT_LE(worst, 0.75);
    // At least 90 percent have to match exactly, written with whole numbers to avoid a division.
    EXPECT_GE(exact * 100, compared * 90);
}

TEST_F(JpegEncoder, CoefficientsAreTheRoundedDct) {
    // Counts the images: it serves both as the seed and as the file name.
    int n = 0;
    for (Pattern pattern :
         {Pattern::Noise, Pattern::Gradient, Pattern::Checker, Pattern::Blocks, Pattern::Ridges}) {
        for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {10, 10}, {17, 9}, {40, 24}}) {
            for (int quality : {1, 50, 65, 100}) {
                const Image img = make_image(w, h, 1, pattern, static_cast<unsigned>(n));
                const std::string path =
                    dir.file(std::string("c").append(std::to_string(n++)).append(".jpg"));
                ASSERT_TRUE(encode(path, img, params(quality, 0, true)));
                expect_exact_dct(path, img, 0,
                                 "grey pattern " + std::to_string(int(pattern)) + " " +
                                     std::to_string(w) + "x" + std::to_string(h) + " quality " +
                                     std::to_string(quality));
            }
        }
    }
    // Quality 100 divides by 1, so an error in colour conversion or subsampling is not hidden by
    // quantisation.
    for (int sub = 1; sub <= 3; ++sub) {
        for (int channels : {1, 3, 4}) {
            for (Pattern pattern : {Pattern::Noise, Pattern::Checker, Pattern::Ridges}) {
                // Neither side is a multiple of 8, so each plane has replicated edges both ways.
                const Image img = make_image(19, 21, channels, pattern, static_cast<unsigned>(n));
                const std::string path =
                    dir.file(std::string("c").append(std::to_string(n++)).append(".jpg"));
                ASSERT_TRUE(encode(path, img, params(100, sub, false)));
                expect_exact_dct(path, img, sub,
                                 "colour sub " + std::to_string(sub) + " channels " +
                                     std::to_string(channels) + " pattern " +
                                     std::to_string(int(pattern)));
            }
        }
    }
}

// The pixel is repeated over the whole block, so the block is flat. The values cover both ends of
// the range and the middle, where the DC is 0; 77 gives 8 * -51 = -408.
TEST_F(JpegEncoder, OnePixelImage) {
    for (uint8_t value : {0, 77, 128, 255}) {
        const Image img = make_image(1, 1, 1, Pattern::Flat, 0, value);
        const std::string path = dir.file("one.jpg");
        ASSERT_TRUE(encode(path, img, params(100, 0, true)));
        check_file(path, img, params(100, 0, true));
        auto coef = jpeg_check::read_coefficients(path);
        ASSERT_TRUE(coef.ok);
        ASSERT_EQ(coef.components[0].blocks.size(), 1u);
        const auto& block = coef.components[0].blocks[0];
        // A flat block: DC = 8 x (value - 128), nothing else.
        EXPECT_EQ(block[0], 8 * (value - 128));
        for (int i = 1; i < 64; ++i)
            EXPECT_EQ(block[i], 0);
        // With divisors of 1 and nothing but the DC, decoding gives back the exact value: -408 / 8
        // + 128 = 77.
        auto d = jpeg_check::decode_file(path);
        EXPECT_EQ(d.pixels, std::vector<uint8_t>{value});
    }
}

TEST_F(JpegEncoder, FlatImageNeedsOneSymbolPerTable) {
    // The default value 128 becomes 0 after the level shift, so the DC differences and the AC
    // coefficients are zero throughout. The size is exactly 8 by 6 blocks.
    const Image img = make_image(64, 48, 1, Pattern::Flat);
    const std::string path = dir.file("flat.jpg");
    ASSERT_TRUE(encode(path, img, params(65, 0, true)));
    auto s = check_file(path, img, params(65, 0, true));
    ASSERT_EQ(s.dht.size(), 2u);
    for (const auto& t : s.dht) {
        EXPECT_EQ(t.values, std::vector<uint8_t>{0}) << "DC size 0, AC end of block";
        EXPECT_EQ(t.bits[0], 1) << "a code of one bit";
    }
    // 48 blocks of two one-bit codes: 96 bits, 12 bytes.
    EXPECT_EQ(s.scan_bytes, 12u);
}

TEST_F(JpegEncoder, ScanBytesAreStuffed) {
    // Noise at quality 100 produces many 0xFF bytes in the scan.
    const Image img = make_image(64, 64, 1, Pattern::Noise, 9);
    // check_file already tests that the stuffing is right; this sum makes sure that the case
    // occurs at all.
    size_t stuffed = 0;
    for (bool two : {false, true}) {
        const std::string path = dir.file("noise.jpg");
        ASSERT_TRUE(encode(path, img, params(100, 0, two)));
        auto s = check_file(path, img, params(100, 0, two));
        stuffed += s.stuffed;
    }
    EXPECT_GT(stuffed, 0u);
}

TEST_F(JpegEncoder, TheAgentsFrames) {
    for (auto [w, h] : std::vector<std::pair<int, int>>{{260, 300}, {640, 480}}) {
        const Image img = make_image(w, h, 1, Pattern::Ridges, 21);
        const std::string one = dir.file("one.jpg"), two = dir.file("two.jpg");
        ASSERT_TRUE(encode(one, img, params(65, 0, false)));
        ASSERT_TRUE(encode(two, img, params(65, 0, true)));
        auto s1 = check_file(one, img, params(65, 0, false));
        auto s2 = check_file(two, img, params(65, 0, true));
        // Strictly smaller here: on images of this size the gain has to outweigh rounding to whole
        // bytes.
        EXPECT_LT(s2.scan_bytes, s1.scan_bytes);
        auto d = jpeg_check::decode_file(two);
        double se = 0;
        for (size_t i = 0; i < img.pixels.size(); ++i) {
            const double e = double(d.pixels[i]) - img.pixels[i];
            se += e * e;
        }
        // The limit of 30 dB stands for a mean squared error of about 65, or 8 grey levels.
        const double psnr = 10 * std::log10(255.0 * 255.0 / (se / img.pixels.size()));
        EXPECT_GT(psnr, 30.0);
    }
}

TEST_F(JpegEncoder, ChannelsGiveTheSameLuminance) {
    // Grey given as one channel, as RGB and as RGBA with any fourth byte: the same file.
    const Image grey = make_image(23, 17, 1, Pattern::Ridges, 4);
    // The pixels are appended below from the grey image, so the sizes given here have to match it.
    Image rgb{23, 17, 3, {}}, rgba{23, 17, 4, {}};
    for (uint8_t v : grey.pixels) {
        rgb.pixels.insert(rgb.pixels.end(), {v, v, v});
        // The XOR makes the fourth byte differ from the grey value, so an encoder that let it into
        // the luminance would write another file.
        rgba.pixels.insert(rgba.pixels.end(), {v, v, v, static_cast<uint8_t>(v ^ 0x5A)});
    }
    // Once as a grey file and once with subsampled chroma. In the second, the one-channel image
    // needs neutral chroma of 128 to match the converted ones.
    for (int sub : {0, 3}) {
        std::vector<std::vector<uint8_t>> files;
        // The casts give the three pointers one type, which the braced list needs because grey is
        // const and the others are not.
        for (const Image* img :
             {&grey, static_cast<const Image*>(&rgb), static_cast<const Image*>(&rgba)}) {
            const std::string path = dir.file("ch.jpg");
            ASSERT_TRUE(encode(path, *img, params(65, sub, true)));
            files.push_back(jpeg_check::read_file(path));
        }
        EXPECT_EQ(files[0], files[1]) << "sub " << sub;
        EXPECT_EQ(files[0], files[2]) << "sub " << sub;
    }
}

// The output is opened before the parameters are judged, so a refusal leaves a file behind; the
// test fixes that it exists and holds no bytes.
TEST_F(JpegEncoder, RefusedParametersLeaveAnEmptyFile) {
    const Image img = make_image(8, 8, 1, Pattern::Gradient);
    struct Case {
        const char* what;
        int w, h, channels, quality, sub;
        bool null_pixels;
    };
    std::vector<uint8_t> big(16 * 4);
    for (const Case& c :
         {Case{"channels 2", 8, 8, 2, 65, 0, false}, Case{"channels 0", 8, 8, 0, 65, 0, false},
          Case{"channels 5", 8, 8, 5, 65, 0, false}, Case{"quality 0", 8, 8, 1, 0, 0, false},
          Case{"quality 101", 8, 8, 1, 101, 0, false}, Case{"subsampling 4", 8, 8, 1, 65, 4, false},
          Case{"subsampling -1", 8, 8, 1, 65, -1, false}, Case{"width 0", 0, 8, 1, 65, 0, false},
          Case{"height -1", 8, -1, 1, 65, 0, false}, Case{"width 65536", 65536, 1, 1, 65, 0, false},
          Case{"height 65536", 1, 65536, 1, 65, 0, false},
          Case{"no pixels", 8, 8, 1, 65, 0, true}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("refused.jpg");
        // The buffer holds just 64 pixels, so the oversized cases also depend on the refusal
        // coming before pixels are read.
        EXPECT_FALSE(jpegenc::write_jpeg_file(path.c_str(), c.w, c.h, c.channels,
                                              c.null_pixels ? nullptr : img.pixels.data(),
                                              params(c.quality, c.sub, true)));
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
    // A missing directory fails at the opening, and the result is still a plain false.
    EXPECT_FALSE(jpegenc::write_jpeg_file(dir.file("no/such/dir.jpg").c_str(), 8, 8, 1,
                                          img.pixels.data(), params(65, 0, true)));
}

TEST_F(JpegEncoder, LargestSideIsAccepted) {
    // 65535 is the largest size a frame header can carry (the checking decoder stops at
    // 65500, so only the structure is checked there).
    const Image wide = make_image(65535, 1, 1, Pattern::Gradient);
    const std::string path = dir.file("wide.jpg");
    ASSERT_TRUE(encode(path, wide, params(65, 0, true)));
    auto s = jpeg_check::parse(jpeg_check::read_file(path));
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.width, 65535);
    EXPECT_TRUE(s.ends_with_eoi);
    EXPECT_TRUE(s.stuffing_ok);

    // The tallest image the decoder accepts, with 16-line MCUs: 65500 lines are filled out to
    // 65504, and 3 columns to 16.
    const Image tall = make_image(3, 65500, 1, Pattern::Gradient);
    ASSERT_TRUE(encode(path, tall, params(65, 3, true)));
    check_file(path, tall, params(65, 3, true));
}

// A sink that fails after a number of bytes and records what it is offered afterwards.
class FailingStream : public jpegenc::output_stream {
public:
    explicit FailingStream(size_t limit) : limit_(limit) {}
    bool write_bytes(const void*, size_t length) override {
        // This comes first so that the failing write itself is not counted, only those that follow
        // it.
        if (failed_) {
            ++calls_after_failure_;
            return false;
        }
        // A write that would pass the limit is refused whole, while one that ends exactly on it
        // succeeds.
        if (written_ + length > limit_) {
            failed_ = true;
            return false;
        }
        written_ += length;
        return true;
    }
    bool failed_ = false;
    size_t written_ = 0;
    int calls_after_failure_ = 0;

private:
    size_t limit_;
};

TEST_F(JpegEncoder, AFailedWriteEndsTheEncoding) {
    const Image img = make_image(128, 128, 1, Pattern::Noise, 2);
    // The limits move the failure from the first write to later ones. With 0, setup or the first
    // write after it has to report the failure.
    for (size_t limit : {size_t{0}, size_t{10}, size_t{300}, size_t{5000}}) {
        SCOPED_TRACE(limit);
        FailingStream sink(limit);
        jpegenc::baseline_encoder enc(&sink, params(90, 0, true));
        bool ok = enc.setup(img.width, img.height, 1);
        // Follows the encoder's protocol by hand: each pass takes every line and is then closed by
        // a null line. The ok tests stop at the first refusal, so calls counted after a failure
        // come from within the encoder.
        for (int pass = 0; ok && pass < 2; ++pass) {
            for (int y = 0; ok && y < img.height; ++y)
                ok = enc.add_scanline(img.pixels.data() + y * img.width);
            ok = ok && enc.add_scanline(nullptr);
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(sink.failed_);
        EXPECT_EQ(sink.calls_after_failure_, 0) << "nothing is written after a failure";
        // Releasing after a failure has to work too and puts the encoder back to pass 0.
        enc.release();
        EXPECT_EQ(enc.pass(), 0);
    }
    // A file whose data cannot be stored: the close reports it.
    if (std::filesystem::exists("/dev/full")) {
        // This device can be opened, but writing to it fails for lack of space. Not every system
        // has it, hence the check for its presence.
        EXPECT_FALSE(jpegenc::write_jpeg_file("/dev/full", img.width, img.height, 1,
                                              img.pixels.data(), params(90, 0, true)));
    }
}

// Steps through the states shown by pass(): 1 after setup, 2 once the first pass is closed, 3 when
// the file is complete and 0 after release. Wrong calls in between have to be refused without
// spoiling the file.
TEST_F(JpegEncoder, EncoderLifecycle) {
    jpegenc::cfile_stream sink;
    ASSERT_TRUE(sink.open(dir.file("life.jpg").c_str()));
    const Image img = make_image(9, 3, 1, Pattern::Gradient);
    jpegenc::baseline_encoder enc(&sink, params(65, 0, true));
    EXPECT_FALSE(enc.add_scanline(img.pixels.data())) << "no line before the set-up";
    ASSERT_TRUE(enc.setup(9, 3, 1));
    EXPECT_EQ(enc.pass(), 1);
    EXPECT_TRUE(enc.add_scanline(img.pixels.data()));
    // One of three lines is in. The refusal must not change the state, since the remaining lines
    // are accepted right after it.
    EXPECT_FALSE(enc.add_scanline(nullptr)) << "the pass ends only after every line";
    EXPECT_TRUE(enc.add_scanline(img.pixels.data() + 9));
    EXPECT_TRUE(enc.add_scanline(img.pixels.data() + 18));
    EXPECT_FALSE(enc.add_scanline(img.pixels.data())) << "more lines than the height";
    EXPECT_TRUE(enc.add_scanline(nullptr));
    EXPECT_EQ(enc.pass(), 2);
    // The second pass needs the same lines again from the top, because its tables come from the
    // first.
    for (int y = 0; y < 3; ++y)
        EXPECT_TRUE(enc.add_scanline(img.pixels.data() + 9 * y));
    EXPECT_TRUE(enc.add_scanline(nullptr));
    EXPECT_EQ(enc.pass(), 3);
    // A finished encoder takes no further calls until it is set up again.
    EXPECT_FALSE(enc.add_scanline(nullptr));
    enc.release();
    EXPECT_EQ(enc.pass(), 0);
    // Closed before the check reads the file, so that buffered bytes reach it and a late write
    // error shows.
    EXPECT_TRUE(sink.close());
    check_file(dir.file("life.jpg"), img, params(65, 0, true));
}

} // namespace
