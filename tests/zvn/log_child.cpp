// Child program of the log file tests: writes to the library log of a fresh
// process in its working directory.
//   log_child none                    an ExecutionInfo without entries
//   log_child entries                 one error entry written at once, one notice at the end
//   log_child fixed <name> <maxBytes> five lines to a fixed-name file with size rotation
//   log_child oldfiles <maxFiles>     initialisation with a file limit, then one line
//   log_child cloexec                 one line; exit 0 when the log file is close-on-exec
//   log_child flood <megabytes>       distinct lines of 4000 characters, with the defaults
//   log_child dated <maxFiles> <maxBytes> <lines>
//                                     distinct lines of about 100 characters to dated files
//   log_child repeats                 reports repeated in a row, then the end of the process
#include "zvn/ExecutionInfo.h"
#include "zvn/zvn_log.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "none") {
        ExecutionInfo info;
        return 0;
    }
    if (mode == "entries") {
        ExecutionInfo info;
        info.add(true, ZVN_HERE, 2, 10054, nullptr, 0, "first %s", "entry");
        info.add(false, ZVN_HERE, 0, -1, nullptr, 0, "notice");
        return 0;
    }
    if (mode == "fixed" && argc > 3) {
        std::string name = std::string("*") + argv[2];
        zvn_log_set_base_name(name.c_str());
        zvn_log_init(0x0F, true, nullptr, 0, atoi(argv[3]));
        for (int i = 0; i < 5; ++i) {
            std::string text = "line " + std::to_string(i) + " " + std::string(80, 'x');
            zvn_log_line(ZVN_LOG_N, "TST", i, text.c_str());
        }
        return 0;
    }
    if (mode == "oldfiles" && argc > 2) {
        zvn_log_init(0x0F, true, nullptr, atoi(argv[2]), 0);
        zvn_log_line(ZVN_LOG_I, "TST", 1, "after the clean-up");
        return 0;
    }
    if (mode == "flood" && argc > 2) {
        const long total = atol(argv[2]) * 1024 * 1024;
        const std::string filler(3990, 'f');
        for (long i = 0, written = 0; written < total; ++i) {
            const std::string text = std::to_string(i) + " " + filler;
            zvn_log_line(ZVN_LOG_E, "TST", 1, text.c_str());
            written += static_cast<long>(text.size());
        }
        return 0;
    }
    if (mode == "dated" && argc > 4) {
        zvn_log_init(0x0F, true, nullptr, atoi(argv[2]), atoi(argv[3]));
        for (int i = 0; i < atoi(argv[4]); ++i) {
            std::string text = "line " + std::to_string(i) + " " + std::string(60, 'x');
            zvn_log_line(ZVN_LOG_N, "TST", 1, text.c_str());
        }
        return 0;
    }
    if (mode == "repeats") {
        for (int i = 0; i < 5; ++i)
            zvn_log_line(ZVN_LOG_E, "TST", 1, "same");
        zvn_log_line(ZVN_LOG_W, "TST", 1, "same");  // another level
        zvn_log_line(ZVN_LOG_W, "TST", 2, "same");  // another number
        zvn_log_line(ZVN_LOG_W, "TST", 2, "same!"); // another text
        // The same report from three threads: blocks whose heads differ.
        for (int i = 0; i < 3; ++i)
            std::thread([] {
                ExecutionInfo info;
                info.add(true, ZVN_HERE, 1, -2, nullptr, 0, "refused '%s'", "x");
            }).join();
        return 0; // the count of the last one goes out at exit
    }
    if (mode == "cloexec") {
        zvn_log_line(ZVN_LOG_I, "TST", 1, "one line");
        const std::string name = zvn_log_file_name();
        int found = 0;
        DIR* d = opendir("/proc/self/fd");
        while (dirent* e = d ? readdir(d) : nullptr) {
            char target[4096] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (path.size() >= name.size() &&
                path.compare(path.size() - name.size(), name.size(), name) == 0) {
                int flags = fcntl(atoi(e->d_name), F_GETFD);
                found = (flags & FD_CLOEXEC) ? 1 : 3;
            }
        }
        if (d)
            closedir(d);
        return found == 1 ? 0 : (found == 3 ? 3 : 4);
    }
    return 2;
}
