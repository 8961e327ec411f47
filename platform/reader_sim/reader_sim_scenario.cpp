// The simulated reader's scenario: its lines, and the PGM images it may name.
#include "platform/reader_sim/reader_sim_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vo_reader_sim_internal {

namespace {

// The bytes of a file; reading stops once 256 MiB are held.
bool read_whole_file(const std::string& path, std::string& data, std::string& error) {
    // "e": close-on-exec, so that no program started meanwhile inherits the file.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    // The size is checked after the read, so the chunk fetched once the limit is reached is
    // dropped and not appended.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (256u << 20)) {
        data.append(buf, n);
    }
    std::fclose(f);
    return true;
}

// Reads the images of a PGM text one after the other.
class PgmReader {
public:
    // Only references are kept: the path and the data must outlive the reader, as they do in
    // load_pgm.
    PgmReader(const std::string& path, const std::string& data) : path_(path), data_(data) {}

    // Skips white space and comments; false at the end of the data.
    bool more() {
        skip_ws();
        return pos_ < data_.size();
    }

    // The next image, from its magic number on.
    bool image(Image& im, std::string& error) {
        // The length test comes first so that both magic bytes can be indexed. P5 holds raw bytes,
        // P2 decimal text.
        if (pos_ + 2 > data_.size() || data_[pos_] != 'P' ||
            (data_[pos_ + 1] != '5' && data_[pos_ + 1] != '2')) {
            error = path_ + ": not a PGM image at byte " + std::to_string(pos_);
            return false;
        }
        bool binary = data_[pos_ + 1] == '5';
        pos_ += 2;
        uint32_t maxval = 0;
        // The numbers are read in header order: width, height, maxval. The limits are checked
        // before any memory is sized from them, so one image takes at most 4096 * 4096 = 16777216
        // bytes.
        if (!number(im.w) || !number(im.h) || !number(maxval) || im.w == 0 || im.h == 0 ||
            im.w > 4096 || im.h > 4096 || maxval == 0 || maxval > 255) {
            error = path_ + ": unsupported PGM header (8-bit images up to 4096x4096)";
            return false;
        }
        // This size is also the number of samples that both pixel readers expect.
        im.px.resize(static_cast<size_t>(im.w) * im.h);
        if (!(binary ? binary_pixels(im, maxval) : text_pixels(im, maxval))) {
            error = path_ + ": PGM image data cut short";
            return false;
        }
        return true;
    }

private:
    void skip_ws() {
        while (pos_ < data_.size()) {
            if (data_[pos_] == '#') {
                // Stops on the newline itself, which the next round skips as white space.
                while (pos_ < data_.size() && data_[pos_] != '\n') {
                    ++pos_;
                }
            } else if (std::isspace(static_cast<unsigned char>(data_[pos_]))) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Skips leading white space and comments, then reads digits. False when there is no digit,
    // with v set to 0.
    bool number(uint32_t& v) {
        skip_ws();
        uint64_t x = 0;
        size_t start = pos_;
        // Nine digits give at most 999999999, which fits a uint32_t, so the cast below loses
        // nothing.
        while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9' &&
               pos_ - start < 9) {
            x = x * 10 + static_cast<uint64_t>(data_[pos_++] - '0');
        }
        v = static_cast<uint32_t>(x);
        return pos_ > start;
    }

    bool binary_pixels(Image& im, uint32_t maxval) {
        const size_t count = im.px.size();
        // Exactly one byte is skipped, not skip_ws(): the first pixels may have the values of a
        // space or a '#', and would be eaten.
        ++pos_; // the one whitespace after maxval
        // When the data ends right after maxval, pos_ is now one past the end. Without the min the
        // unsigned subtraction would wrap to a huge count and the test would pass.
        if (data_.size() - std::min(pos_, data_.size()) < count) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            // Scales samples from 0..maxval to 0..255: with maxval 15, a 7 becomes 7 * 255 / 15 =
            // 119 and a 15 becomes 255.
            im.px[i] =
                static_cast<uint8_t>(static_cast<unsigned char>(data_[pos_ + i]) * 255u / maxval);
        }
        pos_ += count;
        return true;
    }

    bool text_pixels(Image& im, uint32_t maxval) {
        for (uint8_t& px : im.px) {
            uint32_t v;
            // A sample above maxval fails the image just as a missing one does, and image() gives
            // the same message for both.
            if (!number(v) || v > maxval) {
                return false;
            }
            px = static_cast<uint8_t>(v * 255u / maxval);
        }
        return true;
    }

    const std::string& path_;
    const std::string& data_;
    size_t pos_ = 0;
};

// Reads the images of a PGM file (P5 or P2, several may follow one another).
bool load_pgm(const std::string& path, std::vector<Image>& out, std::string& error) {
    std::string data;
    if (!read_whole_file(path, data, error)) {
        return false;
    }
    PgmReader reader(path, data);
    while (reader.more()) {
        Image im;
        if (!reader.image(im, error)) {
            return false;
        }
        out.push_back(std::move(im));
        if (out.size() > 1000) {
            break;
        }
    }
    // Reached by a file of only white space and comments. parse_scenario relies on this refusal
    // when it takes the size from the first image.
    if (out.empty()) {
        error = path + ": no image";
        return false;
    }
    return true;
}

bool parse_code(std::string_view s, uint32_t& code) {
    uint64_t v;
    // A number is tried first, decimal or 0x hex, and need not be in the table. Anything else must
    // match a table name exactly, including case.
    if (parse_u64(s, v, 0xFFFFFFFFu)) {
        code = static_cast<uint32_t>(v);
        return true;
    }
    std::string_view name = s;
    for (const CodeName& c : kCodeNames) {
        if (name == c.name) {
            code = c.code;
            return true;
        }
    }
    return false;
}

// What is wrong with a fail. or gate. key whose function is unknown.
std::string unknown_function(const std::string& key) {
    std::string names;
    for (const char* n : kFnNames) {
        names += names.empty() ? "" : ", ";
        names += n;
    }
    // Both prefixes, "fail." and "gate.", are five characters long, so one split serves either
    // key.
    return "no function " + key.substr(5) + " (" + key.substr(0, 5) +
           " takes a name of reader_api.h without NBioAPI_: " + names + ")";
}

// A value within [lo, hi] into v.
bool number_within(const std::string& value, uint64_t lo, uint64_t hi, uint64_t& v) {
    // v is overwritten even when the value is out of range, so callers use it only after a true
    // result.
    return parse_u64(value, v) && v >= lo && v <= hi;
}

// The keys that describe the reader itself. nullopt: not one of them; "" when
// understood, else what is wrong with the line.
std::optional<std::string> apply_device_key(Scenario& sc, const std::string& key,
                                            const std::string& value) {
    uint64_t v = 0;
    if (key == "device") {
        if (value != "present" && value != "absent") {
            return "device is present or absent";
        }
        sc.present = value == "present";
    } else if (key == "width" || key == "height") {
        if (!number_within(value, 16, 2048, v)) {
            return key + " is 16..2048";
        }
        (key == "width" ? sc.width : sc.height) = static_cast<uint32_t>(v);
        // Either key alone stops parse_scenario from taking the size from the PGM images; the
        // other dimension then keeps its default or its own line's value.
        sc.size_set = true;
    } else if (key == "version") {
        // Splits at the first dot: "4.8" gives 4 and 8, while "4.8.1" is refused because "8.1" is
        // not a number.
        size_t dot = value.find('.');
        uint64_t a, b;
        if (dot == std::string::npos || !parse_u64(value.substr(0, dot), a, 999) ||
            !parse_u64(value.substr(dot + 1), b, 999)) {
            return "version is <major>.<minor>";
        }
        sc.major = static_cast<int32_t>(a);
        sc.minor = static_cast<int32_t>(b);
    } else if (key == "serial") {
        // Zero is excluded because take_serial reads a next serial of 0 as not chosen yet.
        if (!number_within(value, 1, 9999999999999999ull, v)) {
            return "serial is 1..9999999999999999";
        }
        sc.serial = v;
        sc.serial_set = true;
    } else {
        return std::nullopt;
    }
    return "";
}

// The keys that describe what the reader captures, as apply_device_key.
std::optional<std::string> apply_capture_key(Scenario& sc, const std::string& key,
                                             const std::string& value) {
    uint64_t v = 0;
    if (key == "frames") {
        if (!number_within(value, 0, 1000, v)) {
            return "frames is 0..1000";
        }
        sc.frames = static_cast<uint32_t>(v);
    } else if (key == "frame_ms") {
        if (!number_within(value, 0, 10000, v)) {
            return "frame_ms is 0..10000";
        }
        sc.frame_ms = static_cast<uint32_t>(v);
    } else if (key == "frames_pgm") {
        // The images go into a fresh vector that reaches the scenario only after the whole file
        // has loaded, so a bad file leaves earlier frames in place. Copies of the scenario share
        // the pixels through the pointer.
        auto images = std::make_shared<std::vector<Image>>();
        std::string error;
        if (!load_pgm(value, *images, error)) {
            return error;
        }
        sc.frames_pgm = value;
        sc.pgm = images;
    } else if (key == "finger") {
        // Tested before valid_finger, which refuses this word. An empty name stands for no finger.
        if (value == "none") {
            sc.finger.clear();
        } else if (valid_finger(value)) {
            sc.finger = value;
        } else {
            return "finger is none or 1..32 of a-z 0-9 - _";
        }
    } else if (key == "template_chars") {
        // The message below spells out kMinBody and kMaxBody as numbers and has to change with
        // them.
        if (!number_within(value, kMinBody, kMaxBody, v)) {
            return "template_chars is 16..1048576";
        }
        sc.template_chars = v;
    } else if (key == "template_body") {
        if (value != "random" && value != "repetitive") {
            return "template_body is random or repetitive";
        }
        sc.repetitive = value == "repetitive";
    } else if (key == "gate_timeout_ms") {
        if (!number_within(value, 0, 3600000, v)) {
            return "gate_timeout_ms is 0..3600000";
        }
        sc.gate_timeout_ms = static_cast<uint32_t>(v);
    } else {
        return std::nullopt;
    }
    return "";
}

// fail.<function> and gate.<function>, as apply_device_key.
std::optional<std::string> apply_function_key(Scenario& sc, const std::string& key,
                                              const std::string& value) {
    // rfind from position 0 can match only at the start of the key, so this is a prefix test.
    const bool fail = key.rfind("fail.", 0) == 0;
    if (!fail && key.rfind("gate.", 0) != 0) {
        return std::nullopt;
    }
    int f = fn_index(std::string_view(key).substr(5));
    if (f < 0) {
        return unknown_function(key);
    }
    if (!fail) {
        if (value.empty()) {
            return "gate needs a file path";
        }
        // The path is stored without looking for the file. Call's constructor waits until the path
        // exists or the gate timeout has passed.
        sc.gate[f] = value;
        return "";
    }
    // Built apart from the scenario, so a faulty line leaves an earlier rule for the function
    // intact. There is one rule per function, and a later good line replaces it.
    Fail fl;
    std::string code = value;
    // "7@3" gives code 7 for the third call only. Without an '@', nth stays 0, which means every
    // call; that is why an explicit 0 is refused.
    size_t at = value.find('@');
    if (at != std::string::npos) {
        code = value.substr(0, at);
        if (!parse_u64(value.substr(at + 1), fl.nth) || fl.nth == 0) {
            return "the call number after @ is 1 or more";
        }
    }
    if (!parse_code(code, fl.code)) {
        return "unknown result code " + code;
    }
    fl.set = true;
    sc.fail[f] = fl;
    return "";
}

// Applies one line; "" when understood, else what is wrong with it.
std::string apply_line(Scenario& sc, const std::string& key, const std::string& value) {
    for (auto apply : {apply_device_key, apply_capture_key, apply_function_key}) {
        // The test is whether the optional holds a value, not whether the text is empty: "" means
        // the key was understood and ends the search, while nullopt passes the key to the next
        // function.
        if (std::optional<std::string> problem = apply(sc, key, value)) {
            return *problem;
        }
    }
    return "unknown key " + key;
}

} // namespace

// Parses a whole scenario. strict: the first bad line fails it; else bad lines are reported
// in *errors and skipped.
bool parse_scenario(std::string_view text, Scenario& sc, bool strict, std::string* errors) {
    // Starts from the defaults, so nothing carries over from the scenario passed in. After a
    // strict failure sc still holds the lines applied before the bad one.
    sc = Scenario{};
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // The last line may lack a newline; the rest of the text is then consumed, which ends the
        // loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        std::string line = trim(raw);
        // A '#' starts a comment only at the beginning of a line; after a value it is part of that
        // value.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first '=' separates, so a file path may contain more of them.
        size_t eq = line.find('=');
        std::string problem;
        if (eq == std::string::npos) {
            problem = "no '=' in the line";
        } else {
            problem = apply_line(sc, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        }
        if (!problem.empty()) {
            std::string msg = "scenario line " + std::to_string(line_no) + ": " + problem;
            // Strict mode overwrites *errors with one message. Otherwise messages are appended,
            // each ended by a newline, which refresh_scenario needs to split them.
            if (strict) {
                if (errors) {
                    *errors = msg;
                }
                return false;
            }
            if (errors) {
                *errors += msg + "\n";
            }
        }
    }
    // Done after all lines, so the order of the size and frames_pgm lines does not matter. The
    // first image decides, held to the range the width and height keys accept: 8 pixels become 16,
    // 4096 become 2048.
    if (sc.pgm && !sc.size_set) {
        sc.width = std::clamp<uint32_t>((*sc.pgm)[0].w, 16, 2048);
        sc.height = std::clamp<uint32_t>((*sc.pgm)[0].h, 16, 2048);
    }
    return true;
}

} // namespace vo_reader_sim_internal
