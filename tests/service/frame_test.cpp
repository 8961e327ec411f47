// The stop and uninstall commands of the service frame, run in process against
// the service manager's test service, when the service begins stopping on its
// own right between the command's query (which found it running) and its STOP.
#include "platform/scm_fixture.h"

#include "platform/eventlog.h"
#include "sources/common/Util.h"
#include "sources/service/WinService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace scm_test;

struct StopRace {
    const char* name;
    bool uninstall;      // "-u", else "-o"
    bool stoppedAlready; // the service has stopped before the STOP (else it is stopping)
};

class FrameStopRaceTest : public ServiceManagerTest,
                          public ::testing::WithParamInterface<StopRace> {
protected:
    void SetUp() override {
        ServiceManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        platform::set_event_syslog(false);
        setServiceName(kName);
        setServiceProgram({kName, "Test Service", "The test service", "1.1", nullptr});
        const std::string go = dir_ + "/go";
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        go_ = ::open(go.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(go_, 0);
        ::setenv("VO_TEST_SERVICE_GO", go.c_str(), 1);
        ::setenv("VO_TEST_SERVICE_MODE", "hold_stop", 1);
    }

    void TearDown() override {
        service_frame_test::setStopControlHooks(nullptr, nullptr);
        if (go_ >= 0) {
            (void)!::write(go_, "g", 1); // a service still held ends
            ::close(go_);
        }
        ServiceManagerTest::TearDown();
    }

    // Lets the held service report STOPPED.
    void releaseStop() { EXPECT_EQ(::write(go_, "g", 1), 1); }

    // Whether a record of the event log carries the text.
    static bool logged(const std::string& text) {
        for (const EventRecord& r : read_event_log())
            for (const std::string& s : r.strings)
                if (s.find(text) != std::string::npos)
                    return true;
        return false;
    }

    int go_ = -1;
};

TEST_P(FrameStopRaceTest, AServiceThatStopsOnItsOwnIsWaitedForAndTheCommandSucceeds) {
    const StopRace race = GetParam();
    ScHandle s = install();
    ASSERT_TRUE(s.valid());
    start_running(s);
    ASSERT_FALSE(HasFatalFailure());

    // Between the command's query and its STOP, the service begins stopping
    // (someone else's STOP stands in for the service's own end) and, in one
    // case, gets to STOPPED; it takes no more control either way.
    int staged = 0;
    service_frame_test::setStopControlHooks(
        [&] {
            ++staged;
            ServiceStatus st;
            uint32_t error = 0;
            EXPECT_TRUE(control_service(s, kServiceControlStop, st, error)) << error;
            EXPECT_TRUE(wait_event("holding stop")) << seen_;
            if (race.stoppedAlready) {
                releaseStop();
                EXPECT_TRUE(wait_event("stopped")) << seen_;
            }
        },
        [&] {
            if (!race.stoppedAlready)
                releaseStop();
        });

    const bool ok = race.uninstall ? uninstallService() : stopServiceCommand();
    EXPECT_EQ(staged, 1) << "the command found the service running and sent STOP";
    EXPECT_TRUE(ok) << copyExecStatus(processExecStatus()).message;
    EXPECT_FALSE(logged("can't stop service"));
    EXPECT_FALSE(logged("stop service error"));
    EXPECT_FALSE(logged("was not stopped"));
    if (race.uninstall) {
        EXPECT_TRUE(logged("the service has been successfully uninstalled"));
        uint32_t error = 0;
        EXPECT_FALSE(open_service(manager_, kName, error).valid());
        EXPECT_EQ(error, kErrServiceDoesNotExist);
    } else {
        EXPECT_TRUE(logged("service stopped"));
        EXPECT_EQ(query(s).current_state, kServiceStopped);
    }
}

INSTANTIATE_TEST_SUITE_P(StopAndUninstall, FrameStopRaceTest,
                         ::testing::Values(StopRace{"StopWhileStopping", false, false},
                                           StopRace{"StopWhenStopped", false, true},
                                           StopRace{"UninstallWhileStopping", true, false},
                                           StopRace{"UninstallWhenStopped", true, true}),
                         [](const ::testing::TestParamInfo<StopRace>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
