// Child program of the process tests. Modes:
//   report <file> [args...]  writes what it was started with into <file>, exits 0
//   exit <code>              exits with <code>
//   wait                     runs until it is killed
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// readlink adds no terminating zero, so the string is built from the returned length. A failed or
// empty read gives "?".
std::string link_of(const char* path) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

bool handler_is_default(int sig) {
    // A null new action makes sigaction report the current one without changing it.
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// Returns 0 on success, 2 if the temporary file cannot be opened and 3 if the final rename fails.
// main has already checked that argv[2] exists.
int report(int argc, char** argv) {
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return 2;
    std::fprintf(f, "pid %d\nsid %d\n", static_cast<int>(::getpid()),
                 static_cast<int>(::getsid(0)));
    std::string fds;
    DIR* d = ::opendir("/proc/self/fd");
    // Listing the descriptors opens one itself and the report file is another. Both are skipped so
    // that only those present at the start are counted.
    int own = d ? ::dirfd(d) : -1;
    int listed = ::fileno(f);
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        // "." and ".." are not numbers; atoi would turn them into a false descriptor 0.
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd == own || fd == listed)
            continue;
        fds.append(fds.empty() ? "" : ",").append(std::to_string(fd));
    }
    if (d)
        ::closedir(d);
    std::fprintf(f, "fds %s\n", fds.c_str());
    std::fprintf(f, "stdin %s\nstdout %s\nstderr %s\n", link_of("/proc/self/fd/0").c_str(),
                 link_of("/proc/self/fd/1").c_str(), link_of("/proc/self/fd/2").c_str());
    // With a null set the first argument has no effect and the call only reads the mask.
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool empty = true;
    // Covers the standard signals 1 to 31; real-time signals are not looked at.
    for (int s = 1; s < 32; ++s)
        if (::sigismember(&mask, s))
            empty = false;
    std::fprintf(f, "sigmask_empty %d\nsigpipe_default %d\nsigterm_default %d\n", empty ? 1 : 0,
                 handler_is_default(SIGPIPE) ? 1 : 0, handler_is_default(SIGTERM) ? 1 : 0);
    std::fprintf(f, "argc %d\n", argc);
    // The brackets keep empty arguments and outer spaces visible, as in "arg4 []".
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "arg%d [%s]\n", i, argv[i]);
    const char* probe = std::getenv("VO_PROBE");
    std::fprintf(f, "VO_PROBE [%s]\n", probe ? probe : "(unset)");
    const char* keep = std::getenv("VO_KEEP");
    std::fprintf(f, "VO_KEEP [%s]\n", keep ? keep : "(unset)");
    std::fclose(f);
    // The rename comes after fclose, so the final name only ever shows a complete report.
    return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 3;
}

} // namespace

// An unknown mode or a missing argument ends with 100, which differs from the codes that report
// returns.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "report") == 0)
        return report(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0)
        return std::atoi(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) {
        // pause returns after a signal handler has run, so the loop goes back to waiting.
        for (;;)
            ::pause();
    }
    return 100;
}
