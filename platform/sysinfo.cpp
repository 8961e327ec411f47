/*
 * Reads figures about the process from /proc, tunes the C library's heap, and wraps a few system
 * calls. Those that report a failure's cause translate errno into a Windows number, with 0 for
 * success.
 */
#include "platform/sysinfo.h"

#include "platform/errors.h"
#include "platform/process.h"

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

uint32_t open_descriptor_count() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return 0;
    uint32_t n = 0;
    // With descriptors 0, 1 and 2 open the loop counts 4, as the stream's own is listed too; "."
    // and ".." are skipped.
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(d);
    // The directory stream's own descriptor is not the process's.
    return n > 0 ? n - 1 : 0;
}

uint64_t resident_set_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f)
        return 0;
    // The first two fields are total and resident size in pages: 25 resident pages of 4096 bytes
    // give 102400.
    unsigned long long size = 0, resident = 0;
    int fields = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (fields != 2)
        return 0;
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

void return_large_blocks() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
}

void release_free_memory() {
    ::malloc_trim(0);
}

uint32_t last_system_error() {
    // Call it right after the failure, before another call can change errno.
    return to_windows_error(errno, ErrorSite::KernelObject);
}

uint32_t change_directory(const std::string& path) {
    if (::chdir(path.c_str()) != 0)
        return to_windows_error(errno, ErrorSite::KernelObject);
    return 0;
}

bool kill_process(Process& process) {
    // True means that the signal was sent, not that the process has already ended.
    return process.valid() && process.send_signal(SIGKILL);
}

uint32_t host_name(std::string* out) {
    char name[256 + 1];
    std::memset(name, 0, sizeof name);
    // gethostname need not terminate a name that it cuts: the last byte stays 0.
    if (::gethostname(name, sizeof name - 1) != 0)
        return to_windows_error(errno, ErrorSite::SocketCall);
    // A null out is allowed; on failure *out keeps its old value.
    if (out)
        *out = name;
    return 0;
}

} // namespace platform
