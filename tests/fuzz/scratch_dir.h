// A folder of a fuzz run's own (in memory when the machine has one, else in
// TMPDIR or /tmp), removed with everything in it when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz {

inline std::string makeScratchDir(const char* name) {
    static std::vector<std::string> made;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        tmp && *tmp ? tmp : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string dir = base + "/" + name + "_XXXXXX";
    if (!::mkdtemp(dir.data()))
        std::abort();
    if (made.empty())
        std::atexit([] {
            for (const std::string& d : made) {
                std::error_code ignored;
                std::filesystem::remove_all(d, ignored);
            }
        });
    made.push_back(dir);
    return dir;
}

} // namespace fuzz
