// The service object in process: a server that fails to start is taken down at
// once (nothing of it stays built or running), and the object starts again
// once the cause has gone. Its configuration is the file named after this test
// program beside it, as the object finds its own.
#include "platform/eventlog.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/loopback.h"
#include "sources/common/Util.h"
#include "sources/vantrel_orvask_service/KRVSvc.h"

#include "svc_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using svc_test::PortBlocker;

// True when something accepts connections on the port of 127.0.0.1.
bool accepting(int port) {
    return vo_test::LoopbackSocket(port).connected();
}

class ServiceObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vo_svc_object_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        fs::create_directories(dir_ + "/www/temp");
        ::setenv("VANTREL_ORVASK_ROOT", (dir_ + "/state").c_str(), 1);
        setServiceName("vantrel_orvask_service"); // the event log's source
        port_ = vo_test::free_port();
        const std::string name = fs::path(platform::executable_path()).filename().string();
        iniPath_ = platform::executable_dir() + "/" + name + ".ini";
        std::ofstream(iniPath_, std::ios::binary)
            << "[" << name << "]\r\nhost_name=vo-test-host\r\nroot_path=" << dir_
            << "/www/\r\ncharset=utf-8\r\nport=" << port_
            << "\r\ntimeout=300\r\npolling_timeout=2\r\ngarbage_timeout=60\r\n"
               "start_agent_timeout=10\r\ntemp_files_timeout=300\r\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(iniPath_, ec);
        fs::remove_all(dir_, ec);
    }

    size_t countEvents(const std::string& text) const {
        size_t n = 0;
        for (const auto& e : platform::read_event_log(dir_ + "/state/eventlog/Application.log"))
            if (!e.strings.empty() && e.strings[0].size() >= text.size() &&
                e.strings[0].compare(e.strings[0].size() - text.size(), text.size(), text) == 0)
                ++n;
        return n;
    }

    std::string dir_;
    std::string iniPath_;
    int port_ = 0;
};

TEST_F(ServiceObjectTest, AServerThatFailsToStartIsTakenDownAtOnce) {
    Exec_Status_s status{};
    KRVSvc svc(&status);
    const std::string startError =
        "Orvask Service Manager - start error on port " + std::to_string(port_);
    const std::string listening =
        "Orvask Service Manager - listening on port " + std::to_string(port_);
    const std::string stopped = "stopped listening on port " + std::to_string(port_);
    {
        PortBlocker busy(port_);
        ASSERT_TRUE(busy.ok());
        EXPECT_FALSE(svc.start(0, nullptr));
        EXPECT_EQ(countEvents(startError), 1u);
        // Nothing of the failed server is left: no manager, no pools.
        EXPECT_FALSE(svc.serverRunning());
        ASSERT_NE(svc.parms(), nullptr);
        // A resume on the busy port fails the same way.
        EXPECT_FALSE(svc.resume());
        EXPECT_FALSE(svc.serverRunning());
        EXPECT_EQ(countEvents(startError), 2u);
    }
    // It never listened: no "stopped listening" for it.
    EXPECT_TRUE(svc.stop());
    EXPECT_EQ(countEvents(stopped), 0u);

    // Once the port is free, the object starts again.
    ASSERT_TRUE(svc.start(0, nullptr));
    EXPECT_TRUE(svc.serverRunning());
    EXPECT_EQ(countEvents(listening), 1u);
    EXPECT_TRUE(accepting(port_));
    EXPECT_TRUE(svc.pause());
    EXPECT_FALSE(svc.serverRunning());
    EXPECT_FALSE(accepting(port_));
    EXPECT_EQ(countEvents(stopped), 1u);
    EXPECT_TRUE(svc.resume());
    EXPECT_TRUE(accepting(port_));
    EXPECT_TRUE(svc.stop());
    EXPECT_FALSE(svc.serverRunning());
    EXPECT_EQ(countEvents(stopped), 2u);
    svc.release();
    EXPECT_EQ(svc.parms(), nullptr);
}

} // namespace
