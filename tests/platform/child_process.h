// A helper program started as a child process and driven over pipes: the test
// writes one command line to its standard input and reads one answer line from
// its standard output, each read bounded. Started with posix_spawn, never fork,
// so a test process with running library threads is never copied.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vo_test {

// <build>/tests/<name>, from the VO_TEST_BIN_DIR that CTest sets.
inline std::string test_program(const std::string& name) {
    const char* dir = std::getenv("VO_TEST_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { kill_and_reap(SIGKILL); }

    // Starts the program with the arguments, in the folder cwd when one is
    // given; without keep_input its standard input ends at once. False when it
    // could not start.
    bool start(const std::string& program, const std::vector<std::string>& args = {},
               const std::string& cwd = "", bool keep_input = true) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        if (!keep_input)
            close_input();
        return true;
    }

    // Ends the child's standard input.
    void close_input() {
        if (to_child_ >= 0)
            ::close(to_child_);
        to_child_ = -1;
    }

    // Every line until its output ends (or until a read waits longer than timeout_ms).
    std::vector<std::string> lines(int timeout_ms = 10000) {
        std::vector<std::string> all;
        for (;;) {
            std::string l = read_line(timeout_ms);
            if (l == "<eof>" || l == "<timeout>")
                return all;
            all.push_back(l);
        }
    }

    // The wait status once the child has ended, within timeout_ms; after that
    // it is killed and -1 is returned.
    int wait_exit(int timeout_ms = 20000) {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        for (int waited = 0;; waited += 10) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            if (waited >= timeout_ms) {
                kill_and_reap(SIGKILL);
                return -1;
            }
            ::poll(nullptr, 0, 10);
        }
    }

    // Sends one command and returns the answer line (without its line feed);
    // "<timeout>" or "<eof>" when none came within timeout_ms.
    std::string ask(const std::string& command, int timeout_ms = 10000) {
        if (!send(command))
            return "<eof>";
        return read_line(timeout_ms);
    }

    // Sends one command line without waiting for an answer.
    bool send(const std::string& command) {
        std::string line = command + "\n";
        return ::write(to_child_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::string read_line(int timeout_ms = 10000) {
        while (true) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_child_, POLLIN, 0};
            int r = ::poll(&p, 1, timeout_ms);
            if (r == 0)
                return "<timeout>";
            if (r < 0 && errno == EINTR)
                continue;
            char buf[4096];
            ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n <= 0) {
                if (buffer_.empty())
                    return "<eof>";
                // The last line without its line feed.
                std::string l;
                l.swap(buffer_);
                return l;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Kills the child and waits for it; returns its wait status (-1 when none ran).
    int kill_and_reap(int sig) {
        int status = -1;
        if (pid_ > 0) {
            ::kill(pid_, sig);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (to_child_ >= 0)
            ::close(to_child_);
        if (from_child_ >= 0)
            ::close(from_child_);
        to_child_ = from_child_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

// A private state root for one test program: set before the first use of the
// layer, inherited by every child, removed at the end.
class StateRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vo_root_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            std::abort();
        root_ = buf.data();
        ::setenv("VANTREL_ORVASK_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::nftw(
            root_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

} // namespace vo_test
