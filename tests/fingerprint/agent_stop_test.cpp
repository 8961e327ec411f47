// The fingerprint agent's stop while a device command runs, as a black box
// with the real programs: a command that hangs in the reader past the drain is
// never freed under (the agent ends at once), and one that ends within it is
// waited for and everything is torn down.
#include "fingerprint/agent_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace svc_test;
using namespace agent_test;

// ------------------------------------------------------------------ a stop while a command hangs

// The agent program with the drain of a running command shortened
// (agent_quick_drain), in the runtime in place of the agent.
constexpr const char* kQuickDrainText =
    "Agent 'nitgen' - a fingerprint command did not end within 3000 ms, the agent ends without "
    "releasing what it uses";

// An agent (agent_quick_drain, in the runtime in place of the agent) whose
// reader holds every capture at a gate until the test opens it; the test owns
// the run mutex, and a sanitizer report of any program fails the test.
class HeldCapture {
public:
    HeldCapture() : gate(rt.dir + "/capture.gate") {
        std::filesystem::copy_file(testBinDir() + "/agent_quick_drain", rt.agent,
                                   std::filesystem::copy_options::overwrite_existing);
        rt.writeScenario(std::string(kDefaultScenario) + "gate.Capture=" + gate +
                         "\ngate_timeout_ms=120000\n");
        rt.writeAgentIni();
    }
    ~HeldCapture() {
        peer.send("quit");
        peer.kill_and_reap(SIGKILL);
    }
    // The agent in a console, until it listens.
    void startConsole() {
        ASSERT_TRUE(console.start(rt.agent, {"-dv"}, programOptions(rt.env())));
        ASSERT_TRUE(rt.waitEvent(rt.listening(), 1, 30000));
    }
    // A capture requested straight on the agent's port: once its 90 has come,
    // the capture waits at the gate.
    void requestCapture() {
        ASSERT_EQ(run.result, 0u);
        ASSERT_TRUE(
            peer.start("/usr/bin/python3", {sourceDir() + "/tests/fingerprint/fp_ws_client.py",
                                            std::to_string(rt.agentPort)}));
        ASSERT_EQ(peer.ask("open 1").rfind("ok", 0), 0u);
        ASSERT_EQ(
            peer.ask(
                R"(send 1 {"msgType": 0, "parameters": {"reqType": 0, "command": "CAPTURE"}})"),
            "ok");
        const std::string info = peer.ask("recv 1 20000", 30000);
        // The frame comes as a JSON string of the agent's formatted text.
        ASSERT_NE(info.find(R"(\"reqType\":\t90)"), std::string::npos) << info;
    }
    void openGate() { writeFile(gate, "open"); }

    AgentRuntime rt;
    const std::string gate;
    DaemonGuard guard{rt, kAgent};
    RunMutex run{rt};
    ChildProcess console;
    ChildProcess peer;
};

// However the agent is stopped while a command hangs in the reader past the
// drain, it frees nothing under the command: it reports the hung command and
// ends at once with exit status 1, without a sanitizer report. The gate opens
// only after that.
TEST(AgentStop, ACommandHungPastTheDrainEndsTheAgentWithoutFreeingItsObjects) {
    enum class Stop { ConsoleQuit, RunMutexReleased, ServiceStopControl };
    for (Stop how : {Stop::ConsoleQuit, Stop::RunMutexReleased, Stop::ServiceStopControl}) {
        SCOPED_TRACE(static_cast<int>(how));
        HeldCapture held;
        AgentRuntime& rt = held.rt;
        if (how == Stop::ServiceStopControl) {
            ASSERT_EQ(rt.runAgent({"-i"}).status, 0);
            Result started = rt.runAgent({"-a"});
            ASSERT_EQ(started.status, 0) << started.err;
            ASSERT_TRUE(rt.waitEvent(rt.listening(), 1, 30000));
        } else {
            ASSERT_NO_FATAL_FAILURE(held.startConsole());
        }
        ASSERT_NO_FATAL_FAILURE(held.requestCapture());

        Result stopCommand;
        switch (how) {
        case Stop::ConsoleQuit:
            held.console.signal(SIGINT);
            break;
        case Stop::RunMutexReleased:
            ASSERT_EQ(held.run.mutex->release(), 0u);
            break;
        case Stop::ServiceStopControl:
            stopCommand = rt.runAgent({"-o"});
            break;
        }
        if (how == Stop::ServiceStopControl)
            EXPECT_TRUE(eventually([&] { return agentStopped(rt); }, 30000));
        else
            EXPECT_EQ(held.console.exit_code(30000), 1) << held.console.errors();
        EXPECT_TRUE(rt.waitEvent(kQuickDrainText)) << stopCommand.err;
        EXPECT_EQ(rt.countEvents("the running fingerprint command did not end in time"), 1u);
        // Nothing was torn down under the command.
        EXPECT_EQ(rt.countEvents(rt.stopped()), 0u);
        EXPECT_TRUE(refused(rt.agentPort));
        held.openGate();
        if (how == Stop::ServiceStopControl)
            uninstallAgent(rt);
    }
}

// A stop whose command ends within the drain tears everything down as usual:
// exit status 0, "stopped listening", and no leak report.
TEST(AgentStop, ACommandThatEndsWithinTheDrainIsWaitedFor) {
    HeldCapture held;
    ASSERT_NO_FATAL_FAILURE(held.startConsole());
    ASSERT_NO_FATAL_FAILURE(held.requestCapture());
    held.console.signal(SIGINT);
    held.openGate();
    EXPECT_EQ(held.console.exit_code(30000), 0) << held.console.errors();
    EXPECT_EQ(held.rt.countEvents(held.rt.stopped()), 1u);
    EXPECT_EQ(held.rt.countEvents(kQuickDrainText), 0u);
}

} // namespace
