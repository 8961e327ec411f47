// String, number, identifier and time-text helpers.
#include "zvn/zvn_helpers.h"

#include "platform/errors.h"
#include "zvn/zvn_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Turns error codes, identifiers, times, numbers and raw bytes into text, and compares, trims,
// pads, splits and formats strings. The character tests and hex tables at the top serve the
// functions below, and the number functions share one digit generator before padding. Several
// functions edit the caller's string in place and return a reference to it, so calls can be
// chained. The tokenizer keeps its position between calls, separately for each thread.
const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// ASCII classes on the byte's unsigned value.
bool isBlankSpace(unsigned char c) {
    // The range '\t' to '\r' also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

// Bytes outside 'A' to 'Z' come back unchanged whatever the locale, so accented letters keep their
// case.
unsigned char lowerAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Copies text into out (size bytes), cut to size - 1 characters and terminated.
void copyCut(const char* text, char* out, size_t size) {
    // This test must come first, because size - 1 would wrap around for a zero size.
    if (!out || size == 0)
        return;
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Returns nullptr for a code without a fixed text, which sends zvn_error_text on to the platform's
// own wording.
const char* fixedErrorText(int code) {
    switch (code) {
    case 64:
    case 10053:
    case 10054:
        return "operacao em conexao fechada remotamente";
    case 121:
        return "expirou timeout da operacao";
    case 995:
        return "operacao em conexao fechada localmente";
    case 1225:
        return "aplicacao remota nao esta' no ar";
    case 1232:
        return "host inacessivel";
    case 10048:
        return "porta TCP ja' esta' em uso";
    case 11001:
        return "nome do host nao encontrado";
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- error texts

void zvn_error_text(int code, char* out, unsigned size) {
    if (!out || size == 0)
        return;
    // Ends the buffer first, so code 0 leaves an empty string.
    out[0] = '\0';
    if (code == 0)
        return;
    // Negative codes share one text and must be caught before the cast to uint32_t below, which
    // would turn them into large positive codes.
    if (code < 0) {
        copyCut("erro interno na lib de comunicacao", out, size);
        return;
    }
    if (const char* fixed = fixedErrorText(code)) {
        copyCut(fixed, out, size);
        return;
    }
    copyCut(platform::system_error_text(static_cast<uint32_t>(code)).c_str(), out, size);
}

// ---------------------------------------------------------------- identifiers

void zvn_append_hex4(std::string& out, const unsigned char* bytes4) {
    for (int i = 0; i < 4; ++i) {
        out += kUpperHex[bytes4[i] >> 4];
        out += kUpperHex[bytes4[i] & 0x0F];
    }
}

// Reads exactly 16 bytes and gives 37 characters: 32 hex digits in four groups of eight, three
// dashes and two brackets.
std::string zvn_id_text(const unsigned char* bytes16) {
    std::string out = "[";
    for (int group = 0; group < 4; ++group) {
        if (group > 0)
            out += '-';
        zvn_append_hex4(out, bytes16 + 4 * group);
    }
    out += ']';
    return out;
}

std::string zvn_id_text(const std::string& bytes) {
    // Shorter input is filled up with zero bytes and longer input is cut at 16, so the pointer
    // overload can read its full 16 bytes.
    unsigned char b[16] = {};
    std::memcpy(b, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
    return zvn_id_text(b);
}

// ---------------------------------------------------------------- time texts

char* zvn_date_text(time_t t, char* out) {
    if (!out)
        return out;
    tm local{};
    // The buffer must hold 11 bytes, ten characters and the terminator. A failed conversion or a
    // result of another length, such as a five-digit year, gives an empty string instead of a cut
    // date.
    if (zvn_local_time(&t, &local) != 0 ||
        std::snprintf(out, 11, "%02d/%02d/%04d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year + 1900) != 10)
        out[0] = '\0';
    return out;
}

char* zvn_time_text(time_t t, char* out) {
    if (!out)
        return out;
    tm local{};
    // Needs 9 bytes in out; as with the date, a result that is not exactly eight characters
    // becomes an empty string.
    if (zvn_local_time(&t, &local) != 0 ||
        std::snprintf(out, 9, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec) != 8)
        out[0] = '\0';
    return out;
}

// ---------------------------------------------------------------- strings

int zvn_strnicmp(const char* a, const char* b, size_t n) {
    // A null pointer sorts before a non-null one, and two nulls are equal.
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = lowerAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = lowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both strings end here together. If just one had ended, its zero byte would have differed
        // above and made it the smaller.
        if (ca == '\0')
            return 0;
    }
    return 0;
}

int zvn_stricmp(const char* a, const char* b) {
    // SIZE_MAX stands for no limit; the comparison stops at a difference or at the shared
    // terminator.
    return zvn_strnicmp(a, b, SIZE_MAX);
}

int zvn_stricmp(const std::string& a, const char* b) {
    return zvn_stricmp(a.c_str(), b);
}

int zvn_stricmp(const char* a, const std::string& b) {
    return zvn_stricmp(a, b.c_str());
}

int zvn_stricmp(const std::string& a, const std::string& b) {
    return zvn_stricmp(a.c_str(), b.c_str());
}

int zvn_snprintf(char* buf, int size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A null buf or a size of zero or less writes nothing and just measures. The result is the
    // full length wanted, so a value of size or more means the text was cut.
    int n = std::vsnprintf(size > 0 ? buf : nullptr, size > 0 && buf ? size_t(size) : 0, fmt, ap);
    va_end(ap);
    return n < 0 ? -1 : n;
}

std::string zvn_format_text_v(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    char small[1024];
    int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        // Room for the terminator is added for the second pass and removed afterwards: a result of
        // 1023 characters still fits in small, while 1024 comes here and gets 1025 bytes.
        text.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

std::string zvn_format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = zvn_format_text_v(format, args);
    va_end(args);
    return text;
}

char* zvn_strtok(char* text, const char* delimiters) {
    // Passing text starts a new scan and passing null continues the last one. There is one
    // position per thread, so starting a second string abandons the first.
    static thread_local char* next = nullptr;
    if (text)
        next = text;
    if (!next || !delimiters)
        return nullptr;
    char* start = next + std::strspn(next, delimiters);
    if (*start == '\0') {
        next = nullptr;
        return nullptr;
    }
    // The delimiter after the token is overwritten with a terminator, so text must be writable,
    // and the returned token points into it.
    char* end = start + std::strcspn(start, delimiters);
    if (*end == '\0') {
        next = nullptr;
    } else {
        *end = '\0';
        next = end + 1;
    }
    return start;
}

std::string& zvn_trim_left(std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlankSpace(static_cast<unsigned char>(text[i])))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& zvn_trim_right(std::string& text) {
    size_t n = text.size();
    // A string of nothing but blanks brings n down to 0 and ends up empty.
    while (n > 0 && isBlankSpace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text.erase(n);
    return text;
}

std::string& zvn_trim(std::string& text) {
    // Trimming the right end first leaves fewer characters to move when the left end is erased.
    return zvn_trim_left(zvn_trim_right(text));
}

std::string& zvn_pad_left(std::string& text, int width, char fill) {
    // Text already at or over the width is left whole, never cut. The width > 0 test keeps a
    // negative width from becoming a huge size_t.
    if (width > 0 && text.size() < size_t(width))
        text.insert(0, size_t(width) - text.size(), fill);
    return text;
}

std::string& zvn_pad_right(std::string& text, int width, char fill) {
    if (width > 0 && text.size() < size_t(width))
        text.append(size_t(width) - text.size(), fill);
    return text;
}

std::string& zvn_collapse_blanks(std::string& text) {
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Compares with the last character kept, so a run of spaces shrinks to one: "a   b"
        // becomes "a b". Tabs and line ends are not collapsed.
        if (text[i] == ' ' && out > 0 && text[out - 1] == ' ')
            continue;
        text[out++] = text[i];
    }
    text.resize(out);
    return text;
}

void zvn_split_into(const std::string& text, char delimiter, std::vector<std::string>& parts,
                    bool skipEmpty) {
    parts.clear();
    std::istringstream in(text);
    std::string piece;
    // getline reports no empty piece after a final delimiter: "a,,b," gives "a", "" and "b", or
    // "a" and "b" with skipEmpty. Empty text gives no parts.
    while (std::getline(in, piece, delimiter)) {
        if (!skipEmpty || !piece.empty())
            parts.push_back(piece);
    }
}

std::vector<std::string> zvn_split(const std::string& text, char delimiter, bool skipEmpty) {
    std::vector<std::string> parts;
    zvn_split_into(text, delimiter, parts, skipEmpty);
    return parts;
}

char* zvn_change_extension(const char* path, const char* newExtension) {
    if (!path)
        return nullptr;
    std::string text = path;
    // The last component starts after the last '/'; every component before it
    // stays as it is.
    size_t slash = text.find_last_of('/');
    // Looking for the dot after the last slash keeps folder names intact: "a.b/c" with "txt"
    // becomes "a.b/c.txt".
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string last = text.substr(start);
    size_t dot = last.find_last_of('.');
    // Without a dot the extension is appended; otherwise what follows the last dot is replaced. A
    // null newExtension leaves the path as it was.
    if (dot == std::string::npos) {
        if (newExtension)
            last += std::string(".") + newExtension;
    } else if (newExtension) {
        last = last.substr(0, dot + 1) + newExtension;
    }
    std::string result = text.substr(0, start) + last;
    if (result.empty())
        return nullptr;
    // The caller owns this array and must release it with delete[].
    char* out = new char[result.size() + 1];
    std::memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

std::string zvn_escape_text(const char* data, size_t length) {
    std::string out;
    if (!data)
        return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // The backslash is doubled so that it can't be mistaken for the start of an escape.
        if (c == '\\') {
            out += "\\\\";
        } else if (isPrintable(c) || c == '\n' || c == '\r' || c == '\t') {
            out += static_cast<char>(c);
        } else {
            // Holds a backslash, three digits and the terminator. The digits are decimal, not
            // octal: byte 200 becomes \200.
            char code[5];
            std::snprintf(code, sizeof code, "\\%03u", unsigned(c));
            out += code;
        }
    }
    return out;
}

std::string zvn_bytes_hex_text(const char* data, int length) {
    std::string out;
    // Rejecting a negative length here matters, since the cast in reserve would make it enormous.
    if (!data || length <= 0)
        return out;
    out.reserve(size_t(length) * 2);
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += kUpperHex[c >> 4];
        out += kUpperHex[c & 0x0F];
    }
    return out;
}

// ---------------------------------------------------------------- numbers

namespace {

// Digits of value in base 10 or 16, most significant first; "0" for 0.
std::string digitsOf(unsigned value, unsigned base, const char* digits) {
    char buf[16];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 26 in base 16 stores 'A', then '1', and
    // yields "1A". Testing at the end lets 0 produce one digit.
    do {
        buf[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    std::string out;
    while (n > 0)
        out += buf[--n];
    return out;
}

} // namespace

std::string& zvn_uint_text_into(int value, std::string& out, int width, char fill) {
    // A negative value is read as unsigned, so with a 32-bit int -1 gives "4294967295".
    out = digitsOf(static_cast<unsigned>(value), 10, kUpperHex);
    if (width != 0)
        zvn_pad_left(out, width, fill);
    return out;
}

std::string zvn_int_text(int value, int width, char fill) {
    // The magnitude in unsigned arithmetic, so that INT_MIN has one.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : unsigned(value);
    std::string out = digitsOf(magnitude, 10, kUpperHex);
    if (value < 0)
        out.insert(0, 1, '-');
    // The sign is already in the text and counts towards the width: -5 with width 4 and a space
    // fill gives two spaces and "-5".
    if (width != 0)
        zvn_pad_left(out, width, fill);
    return out;
}

std::string& zvn_hex_text_into(unsigned value, std::string& out, bool lowerCase, int width,
                               char fill) {
    // Replaces whatever out held; the digits carry no prefix, and width is a minimum.
    out = digitsOf(value, 16, lowerCase ? kLowerHex : kUpperHex);
    if (width != 0)
        zvn_pad_left(out, width, fill);
    return out;
}

std::string zvn_hex_text(unsigned value, bool lowerCase, int width, char fill) {
    std::string out;
    zvn_hex_text_into(value, out, lowerCase, width, fill);
    return out;
}
