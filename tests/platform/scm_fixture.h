// The service manager's test service in a fixture: a state root of its own in
// a temp folder, the service's event lines read from a FIFO, the service
// installed and started from tests/platform/scm_test_service, and no service
// process left behind after a test.
#pragma once

#include "support/files.h"
#include "platform/os.h"
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace scm_test {

using namespace platform;

// Must equal the name that scm_test_service hands to its dispatcher and control handler.
constexpr const char* kName = "vo_test_service";

inline std::string test_service_binary() {
    const char* dir = std::getenv("VO_TEST_BIN_DIR");
    return std::string(dir ? dir : ".") + "/scm_test_service";
}

// Waits (bounded) for a process that is not our child to end.
inline bool process_ends_within(uint32_t pid, uint32_t timeout_ms) {
    // A pidfd becomes readable when its process ends, also for a process that is no child, which
    // waitpid cannot wait for. ESRCH means the process is already gone and counts as ended;
    // another failure to open counts as not ended.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(timeout_ms));
    ::close(fd);
    return rc == 1;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    explicit ServiceManagerTest(const std::string& root_suffix = "") : suffix_(root_suffix) {}

    void SetUp() override {
        std::string tmpl = "/tmp/vo_scm_XXXXXX";
        // mkdtemp replaces the X's inside the string itself, so tmpl holds the real path
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        root_ = dir_ + "/state" + suffix_;
        ::setenv("VANTREL_ORVASK_ROOT", root_.c_str(), 1);
        events_path_ = dir_ + "/events";
        ASSERT_EQ(::mkfifo(events_path_.c_str(), 0600), 0);
        // Opened for reading and writing, so the FIFO has a reader from here on: emit() opens its
        // end with O_NONBLOCK, which fails without a reader, and the event would be lost. Being a
        // writer too, the test sees no end of file between two events.
        events_ = ::open(events_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(events_, 0);
        ::setenv("VO_TEST_SERVICE_EVENTS", events_path_.c_str(), 1);
        ::unsetenv("VO_TEST_SERVICE_MODE");
        ::unsetenv("VO_TEST_SERVICE_ACCEPT");
        ::unsetenv("VO_TEST_SERVICE_GO");
        uint32_t error = 0;
        manager_ = open_sc_manager(error);
        ASSERT_TRUE(manager_.valid()) << error;
    }

    void TearDown() override {
        // No service process outlives its test.
        std::string scm = root_ + "/scm";
        if (DIR* d = ::opendir(scm.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                uint32_t error = 0, pid = 0;
                ScHandle s = open_service(manager_, e->d_name, error);
                // A pid of 0 means no process. It must not reach kill(), where 0 stands for the
                // caller's own process group.
                if (s && query_service_process_id(s, pid, error) && pid) {
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                    process_ends_within(pid, 10000);
                }
            }
            ::closedir(d);
        }
        ::close(events_);
        // Comes after the kills and waits above, so that no service is still writing into the tree
        // while it is removed.
        vo_test::remove_tree(dir_);
    }

    // Reads the events until one equals expected (bounded).
    bool wait_event(const std::string& expected, uint32_t timeout_ms = 30000) {
        uint64_t end = monotonic_ms() + timeout_ms;
        for (;;) {
            size_t nl;
            // Lines read before the expected one are used up: a later call cannot wait for them,
            // only find them in seen_. Lines after it stay in pending_ for the next call. From
            // "holding\nrunn" the loop takes "holding" and keeps "runn" until the rest arrives.
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                seen_ += line + "; ";
                if (line == expected)
                    return true;
            }
            uint64_t now = monotonic_ms();
            if (now >= end)
                return false;
            pollfd p{events_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (::poll(&p, 1, static_cast<int>(end - now)) <= 0)
                continue;
            char buf[512];
            ssize_t n = ::read(events_, buf, sizeof(buf));
            if (n > 0)
                pending_.append(buf, static_cast<size_t>(n));
        }
    }

    ScHandle install(const std::string& binary = test_service_binary()) {
        uint32_t error = 0;
        ScHandle s = create_service(manager_, kName, "Test Service", kServiceWin32OwnProcess,
                                    kServiceAutoStart, kServiceErrorIgnore, binary, error);
        EXPECT_TRUE(s.valid()) << error;
        return s;
    }

    // Starts the service and waits until it reports RUNNING.
    uint32_t start_running(const ScHandle& s) {
        // The checks here do not end the test, so after a failure the returned pid can be 0.
        uint32_t error = 0, pid = 0;
        EXPECT_TRUE(start_service(s, error)) << error;
        EXPECT_TRUE(wait_event("running")) << seen_;
        EXPECT_TRUE(query_service_process_id(s, pid, error));
        EXPECT_GT(pid, 0u);
        return pid;
    }

    ServiceStatus query(const ScHandle& s) {
        ServiceStatus st;
        uint32_t error = 0;
        EXPECT_TRUE(query_service_status(s, st, error)) << error;
        return st;
    }

    std::string suffix_;
    std::string dir_, root_, events_path_;
    int events_ = -1;
    // pending_ holds bytes not yet taken as lines; seen_ holds each line taken, followed by "; ",
    // for failure messages and searches.
    std::string pending_, seen_;
    ScHandle manager_;
};

} // namespace scm_test
