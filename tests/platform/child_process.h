// A helper program started as a child process and driven over pipes: the test
// writes to its standard input and reads its standard output line by line or
// as a whole transcript, each read bounded. Its standard error is inherited,
// captured on a pipe, or appended to a file; its environment may replace or
// add variables. Started with posix_spawn, never fork, so a test process with
// running library threads is never copied.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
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

// How a child starts.
struct ChildOptions {
    std::string cwd;              // its working folder; this process's when empty
    bool keep_input = true;       // false: its standard input ends at once
    std::vector<std::string> env; // "NAME=value" entries replacing those of this process
    bool capture_errors = false;  // its standard error on a pipe (errors())
    std::string error_file;       // else, when set, its standard error appended there
};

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
        ChildOptions options;
        options.cwd = cwd;
        options.keep_input = keep_input;
        return start(program, args, options);
    }

    bool start(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options) {
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        auto close_all = [&] {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                if (fd >= 0)
                    ::close(fd);
        };
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            (options.capture_errors && ::pipe2(err, O_CLOEXEC) != 0)) {
            close_all();
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (options.capture_errors)
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        else if (!options.error_file.empty())
            posix_spawn_file_actions_addopen(&fa, 2, options.error_file.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!options.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = environment(options.env);
        std::vector<char*> envp;
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (err[1] >= 0)
            ::close(err[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        errors_from_child_ = err[0];
        out_.clear();
        err_.clear();
        read_at_ = 0;
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        if (!options.keep_input)
            close_input();
        return true;
    }

    // Ends the child's standard input.
    void close_input() {
        if (to_child_ >= 0)
            ::close(to_child_);
        to_child_ = -1;
    }

    // Writes the text to its standard input as it is. A child that has ended
    // makes the write fail (EPIPE) instead of ending the test with SIGPIPE.
    bool write(const std::string& text) {
        sigset_t pipe_signal, old_mask;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
        bool ok = true;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n =
                to_child_ < 0 ? -1 : ::write(to_child_, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n == 0 || to_child_ < 0 || errno != EINTR) {
                ok = false;
                if (n < 0 && errno == EPIPE) {
                    // The signal the failed write raised, taken while blocked.
                    const timespec none{0, 0};
                    sigtimedwait(&pipe_signal, nullptr, &none);
                }
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        return ok;
    }

    // Sends one command line without waiting for an answer.
    bool send(const std::string& command) { return write(command + "\n"); }

    // Sends one command and returns the answer line (without its line feed);
    // "<timeout>" or "<eof>" when none came within timeout_ms.
    std::string ask(const std::string& command, int timeout_ms = 10000) {
        if (!send(command))
            return "<eof>";
        return read_line(timeout_ms);
    }

    // The next line of its standard output (without the line feed); the last
    // line without one at the end of the output, "<eof>" when nothing is left
    // there, "<timeout>" when no line came within timeout_ms.
    std::string read_line(int timeout_ms = 10000) {
        const auto until = deadline(timeout_ms);
        for (;;) {
            auto nl = out_.find('\n', read_at_);
            if (nl != std::string::npos) {
                std::string l = out_.substr(read_at_, nl - read_at_);
                read_at_ = nl + 1;
                return l;
            }
            if (from_child_ < 0) {
                if (read_at_ >= out_.size())
                    return "<eof>";
                std::string l = out_.substr(read_at_);
                read_at_ = out_.size();
                return l;
            }
            if (!pump(left_ms(until)) && left_ms(until) <= 0)
                return "<timeout>";
        }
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

    // Everything the child wrote to its standard output so far, and to its
    // standard error when that is captured (pump() or the waits read more).
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

    // How often text stands in its standard output so far.
    size_t count_output(const std::string& text) const {
        size_t n = 0;
        for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1))
            ++n;
        return n;
    }

    // Reads what arrives on its output pipes, waiting at most timeout_ms for
    // something; false when nothing came.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{from_child_, POLLIN, 0}, {errors_from_child_, POLLIN, 0}};
        if (from_child_ < 0 && errors_from_child_ < 0) {
            if (timeout_ms > 0)
                ::poll(nullptr, 0, timeout_ms);
            return false;
        }
        int r = ::poll(fds, 2, timeout_ms < 0 ? 0 : timeout_ms);
        if (r <= 0)
            return false;
        bool got = false;
        got |= take(fds[0], from_child_, out_);
        got |= take(fds[1], errors_from_child_, err_);
        return got;
    }

    // Until text shows on its standard output or captured error, within timeout_ms.
    bool wait_for_output(const std::string& text, int timeout_ms = 20000) {
        const auto until = deadline(timeout_ms);
        while (out_.find(text) == std::string::npos && err_.find(text) == std::string::npos) {
            // Once the child's output has ended the text can no longer come.
            if (left_ms(until) <= 0 || (from_child_ < 0 && errors_from_child_ < 0))
                return false;
            pump(left_ms(until) < 100 ? left_ms(until) : 100);
        }
        return true;
    }

    // The wait status once the child has ended, within timeout_ms, reading its
    // output meanwhile; after that it is killed and -1 is returned.
    int wait_exit(int timeout_ms = 20000) {
        if (pid_ <= 0)
            return -1;
        const auto until = deadline(timeout_ms);
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                // Whatever it wrote before it ended is in the pipes already.
                while (pump(0)) {
                }
                return status;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            if (left_ms(until) <= 0) {
                kill_and_reap(SIGKILL);
                return -1;
            }
            pump(10);
        }
    }

    // Its exit code once it has ended within timeout_ms, 128 + the signal that
    // ended it, or -1 when it had to be killed after the bound.
    int exit_code(int timeout_ms = 20000) {
        const int status = wait_exit(timeout_ms);
        if (status == -1)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Sends a signal and leaves it running.
    void signal(int sig) {
        if (pid_ > 0)
            ::kill(pid_, sig);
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
        for (int* fd : {&to_child_, &from_child_, &errors_from_child_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        return status;
    }

    pid_t pid() const { return pid_; }

private:
    using Clock = std::chrono::steady_clock;

    static Clock::time_point deadline(int ms) {
        return Clock::now() + std::chrono::milliseconds(ms);
    }
    static int left_ms(Clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // Reads once from a ready pipe into the transcript; at its end the pipe is closed.
    static bool take(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || p.revents == 0)
            return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    // This process's environment with the given entries in place of those of
    // the same name (a duplicate name would leave the choice to the child).
    static std::vector<std::string> environment(const std::vector<std::string>& given) {
        auto overridden = [&](const char* entry) {
            const char* eq = std::strchr(entry, '=');
            const size_t n = eq ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
            for (const auto& e : given)
                if (e.compare(0, n, entry, n) == 0)
                    return true;
            return false;
        };
        std::vector<std::string> all;
        for (char** e = environ; *e; ++e)
            if (!overridden(*e))
                all.emplace_back(*e);
        all.insert(all.end(), given.begin(), given.end());
        return all;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int errors_from_child_ = -1;
    std::string out_;
    std::string err_;
    size_t read_at_ = 0; // where read_line goes on in out_
};

// Runs a shell command line (/bin/sh -c) to its end, its input ended at once,
// and returns its standard output (its errors go where this process's go
// unless the line sends them elsewhere). *status, when given, gets its exit
// code, or -1 when it did not end within timeout_ms and was killed.
inline std::string run_shell(const std::string& command, int* status = nullptr,
                             int timeout_ms = 120000) {
    ChildProcess child;
    int code = -1;
    if (child.start("/bin/sh", {"-c", command}, "", false))
        code = child.exit_code(timeout_ms);
    if (status)
        *status = code;
    return child.output();
}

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
