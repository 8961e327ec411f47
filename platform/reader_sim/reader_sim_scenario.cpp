// The simulated reader's scenario: its lines, and the PGM images it may name.
#include "platform/reader_sim/reader_sim_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vo_reader_sim_internal {

namespace {

// Reads the images of a PGM file (P5 or P2, several may follow one another).
bool load_pgm(const std::string& path, std::vector<Image>& out, std::string& error) {
    // "e": close-on-exec, so that no program started meanwhile inherits the file.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (256u << 20)) {
        data.append(buf, n);
    }
    std::fclose(f);
    size_t pos = 0;
    auto skip_ws = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') {
                    ++pos;
                }
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&](uint32_t& v) {
        skip_ws();
        uint64_t x = 0;
        size_t start = pos;
        while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9' && pos - start < 9) {
            x = x * 10 + static_cast<uint64_t>(data[pos++] - '0');
        }
        v = static_cast<uint32_t>(x);
        return pos > start;
    };
    while (true) {
        skip_ws();
        if (pos >= data.size()) {
            break;
        }
        if (pos + 2 > data.size() || data[pos] != 'P' ||
            (data[pos + 1] != '5' && data[pos + 1] != '2')) {
            error = path + ": not a PGM image at byte " + std::to_string(pos);
            return false;
        }
        bool binary = data[pos + 1] == '5';
        pos += 2;
        Image im;
        uint32_t maxval = 0;
        if (!number(im.w) || !number(im.h) || !number(maxval) || im.w == 0 || im.h == 0 ||
            im.w > 4096 || im.h > 4096 || maxval == 0 || maxval > 255) {
            error = path + ": unsupported PGM header (8-bit images up to 4096x4096)";
            return false;
        }
        size_t count = static_cast<size_t>(im.w) * im.h;
        im.px.resize(count);
        if (binary) {
            ++pos; // the one whitespace after maxval
            if (data.size() - std::min(pos, data.size()) < count) {
                error = path + ": PGM image data cut short";
                return false;
            }
            for (size_t i = 0; i < count; ++i) {
                im.px[i] =
                    static_cast<uint8_t>(static_cast<unsigned char>(data[pos + i]) * 255u / maxval);
            }
            pos += count;
        } else {
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                if (!number(v) || v > maxval) {
                    error = path + ": PGM image data cut short";
                    return false;
                }
                im.px[i] = static_cast<uint8_t>(v * 255u / maxval);
            }
        }
        out.push_back(std::move(im));
        if (out.size() > 1000) {
            break;
        }
    }
    if (out.empty()) {
        error = path + ": no image";
        return false;
    }
    return true;
}

bool parse_code(std::string_view s, uint32_t& code) {
    uint64_t v;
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
    return "no function " + key.substr(5) + " (" + key.substr(0, 5) +
           " takes a name of reader_api.h without NBioAPI_: " + names + ")";
}

// Applies one line; "" when understood, else what is wrong with it.
std::string apply_line(Scenario& sc, const std::string& key, const std::string& value) {
    uint64_t v = 0;
    auto num = [&](uint64_t lo, uint64_t hi) { return parse_u64(value, v) && v >= lo && v <= hi; };
    if (key == "device") {
        if (value != "present" && value != "absent") {
            return "device is present or absent";
        }
        sc.present = value == "present";
    } else if (key == "width" || key == "height") {
        if (!num(16, 2048)) {
            return key + " is 16..2048";
        }
        (key == "width" ? sc.width : sc.height) = static_cast<uint32_t>(v);
        sc.size_set = true;
    } else if (key == "version") {
        size_t dot = value.find('.');
        uint64_t a, b;
        if (dot == std::string::npos || !parse_u64(value.substr(0, dot), a, 999) ||
            !parse_u64(value.substr(dot + 1), b, 999)) {
            return "version is <major>.<minor>";
        }
        sc.major = static_cast<int32_t>(a);
        sc.minor = static_cast<int32_t>(b);
    } else if (key == "frames") {
        if (!num(0, 1000)) {
            return "frames is 0..1000";
        }
        sc.frames = static_cast<uint32_t>(v);
    } else if (key == "frame_ms") {
        if (!num(0, 10000)) {
            return "frame_ms is 0..10000";
        }
        sc.frame_ms = static_cast<uint32_t>(v);
    } else if (key == "frames_pgm") {
        auto images = std::make_shared<std::vector<Image>>();
        std::string error;
        if (!load_pgm(value, *images, error)) {
            return error;
        }
        sc.frames_pgm = value;
        sc.pgm = images;
    } else if (key == "finger") {
        if (value == "none") {
            sc.finger.clear();
        } else if (valid_finger(value)) {
            sc.finger = value;
        } else {
            return "finger is none or 1..32 of a-z 0-9 - _";
        }
    } else if (key == "template_chars") {
        if (!num(kMinBody, kMaxBody)) {
            return "template_chars is 16..1048576";
        }
        sc.template_chars = v;
    } else if (key == "template_body") {
        if (value != "random" && value != "repetitive") {
            return "template_body is random or repetitive";
        }
        sc.repetitive = value == "repetitive";
    } else if (key == "serial") {
        if (!num(1, 9999999999999999ull)) {
            return "serial is 1..9999999999999999";
        }
        sc.serial = v;
        sc.serial_set = true;
    } else if (key == "gate_timeout_ms") {
        if (!num(0, 3600000)) {
            return "gate_timeout_ms is 0..3600000";
        }
        sc.gate_timeout_ms = static_cast<uint32_t>(v);
    } else if (key.rfind("fail.", 0) == 0) {
        int f = fn_index(std::string_view(key).substr(5));
        if (f < 0) {
            return unknown_function(key);
        }
        Fail fl;
        std::string code = value;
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
    } else if (key.rfind("gate.", 0) == 0) {
        int f = fn_index(std::string_view(key).substr(5));
        if (f < 0) {
            return unknown_function(key);
        }
        if (value.empty()) {
            return "gate needs a file path";
        }
        sc.gate[f] = value;
    } else {
        return "unknown key " + key;
    }
    return "";
}

} // namespace

// Parses a whole scenario. strict: the first bad line fails it; else bad lines are reported
// in *errors and skipped.
bool parse_scenario(std::string_view text, Scenario& sc, bool strict, std::string* errors) {
    sc = Scenario{};
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t eq = line.find('=');
        std::string problem;
        if (eq == std::string::npos) {
            problem = "no '=' in the line";
        } else {
            problem = apply_line(sc, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        }
        if (!problem.empty()) {
            std::string msg = "scenario line " + std::to_string(line_no) + ": " + problem;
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
    if (sc.pgm && !sc.size_set) {
        sc.width = std::clamp<uint32_t>((*sc.pgm)[0].w, 16, 2048);
        sc.height = std::clamp<uint32_t>((*sc.pgm)[0].h, 16, 2048);
    }
    return true;
}

} // namespace vo_reader_sim_internal
