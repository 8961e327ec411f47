// Checking JPEG files: an independent decoder (the system's libjpeg) that counts its
// warnings, and a marker parser for the file's structure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_check {

struct Decoded {
    bool ok = false;
    std::string error;
    int warnings = 0;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> pixels; // decoded to grey (1 component) or RGB (3)
};
Decoded decode_file(const std::string& path);

struct Component {
    int id = 0;
    int h = 0;
    int v = 0;
    int width_in_blocks = 0;
    int height_in_blocks = 0;
    std::array<uint16_t, 64> quant{};            // natural order
    std::vector<std::array<int16_t, 64>> blocks; // natural order, row by row
};
struct Coefficients {
    bool ok = false;
    std::string error;
    int warnings = 0;
    std::vector<Component> components;
};
Coefficients read_coefficients(const std::string& path);

// The table libjpeg builds for a quality (natural order); index 0 luminance, 1 chrominance.
std::array<uint16_t, 64> libjpeg_quant_table(int quality, int index);

struct HuffTable {
    int table_class = 0; // 0 DC, 1 AC
    int id = 0;
    std::array<uint8_t, 16> bits{};
    std::vector<uint8_t> values;
};
// libjpeg's standard tables: index 0 DC luminance, 1 DC chrominance, 2 AC luminance, 3 AC
// chrominance.
HuffTable libjpeg_std_table(int index);

struct Structure {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> markers; // in file order (0xD8 ... 0xD9)
    std::vector<std::array<uint8_t, 64>> dqt;
    std::vector<HuffTable> dht;
    int width = 0, height = 0, components = 0;
    std::vector<std::array<int, 3>> sof_components; // id, sampling, table
    std::vector<std::array<int, 2>> sos_components; // id, tables
    size_t scan_bytes = 0;                          // entropy-coded bytes, stuffing included
    size_t stuffed = 0;                             // 0xFF 0x00 pairs in the scan
    bool stuffing_ok = true;
    bool ends_with_eoi = false;
    bool app0_jfif = false;
};
Structure parse(const std::vector<uint8_t>& file);

std::vector<uint8_t> read_file(const std::string& path);

} // namespace jpeg_check
