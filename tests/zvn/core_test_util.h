// Small helpers of the network library core tests: a fresh working directory per
// test program (the library log is written to the working directory), stderr
// capture, child programs and file listing.
#pragma once

#include "platform/child_process.h"
#include "support/files.h"
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace core_test {

using vo_test::read_file;
using vo_test::remove_tree;

inline std::string make_temp_dir() {
    return vo_test::make_temp_dir("zvn_core_");
}

// Moves the test program into a fresh temporary working directory for its whole
// run and removes the directory at the end.
class TempCwdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(0, chdir(dir_.c_str()));
    }
    void TearDown() override {
        if (!dir_.empty())
            remove_tree(dir_);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

inline std::vector<std::string> list_dir(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Captures what the process writes to standard error between construction and take().
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        char name[] = "/tmp/zvn_stderr_XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    std::string take() {
        restore();
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        close(fd_);
        text_ = read_file(path_);
        unlink(path_.c_str());
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// Runs a test program from VO_TEST_BIN_DIR in cwd with the arguments; its exit
// status (-1 when it did not start, did not end within the bound or was killed).
// Spawned, never forked: the library's threads may be running.
inline int run_child(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd) {
    vo_test::ChildProcess child;
    if (!child.start(vo_test::test_program(program), args, cwd, false))
        return -1;
    child.lines(20000); // its output, until it ends
    const int status = child.wait_exit(20000);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace core_test
