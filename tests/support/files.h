// Files of the tests: temporary folders, whole files read and written.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vo_test {

// n bytes of every value, the same for the same seed: file contents that
// show a byte out of place.
inline std::string seeded_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A new folder under $TMPDIR (or /tmp) named prefix + six random characters;
// "" when it could not be made.
inline std::string make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Removes the folder and all below it; nothing happens for an empty path, and
// a failure is no error (the tests clean up after themselves on a best effort).
inline void remove_tree(const std::string& path) noexcept {
    if (path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A field of a process's /proc/<pid>/status in kB ("VmRSS", "VmData"); -1
// when it is missing.
inline long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Whether this build runs under a sanitizer, whose allocator keeps freed
// memory in quarantine and maps its own shadow: a bound on a program's
// resident memory means something only without one.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// The descriptors a process holds open (its entries in /proc/<pid>/fd).
inline int open_descriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The descriptors of the process once they are at most `most`, or when ms
// have passed (the count then, for the failure's text): a server gives a
// closed connection's descriptor back after the client has seen the end.
inline int open_descriptors_within(pid_t pid, int most, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = open_descriptors(pid);
    while (n > most && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = open_descriptors(pid);
    }
    return n;
}

// Writes the file anew; its path is returned.
inline std::string write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

} // namespace vo_test
