// The agent table and its agents over real child processes: the fake agent
// program (vo_fake_agent) plays the agent and writes what it does to a log.
#include "platform/child_process.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/os.h"
#include "sources/common/KRVAgents.h"
#include "sources/common/KRVMutex.h"
#include "sources/common/Util.h"
#include "support/loopback.h"
#include "support/port_holder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kFake = "vo_fake_agent";

// Waits up to timeout_ms for a process (not necessarily our child) to end.
bool waitForExit(uint32_t pid, int timeout_ms) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0)
        return errno == ESRCH; // gone already
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    return r == 1;
}

bool processAlive(uint32_t pid) {
    return pid != 0 && !waitForExit(pid, 0);
}

bool instanceExists(const std::string& name) {
    Exec_Status_s s{};
    KRVMutex probe(&s);
    return probe.exists(name.c_str(), true);
}

class AgentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vo_agents_XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // Named objects and the event log of this test only; the agents inherit both.
        ::setenv("VANTREL_ORVASK_ROOT", (dir_ + "/root").c_str(), 1);
        log_ = dir_ + "/agents.log";
        ::setenv("VO_FAKE_AGENT_LOG", log_.c_str(), 1);
        config_ = dir_ + "/vantrel_orvask_service.ini";
        writeConfig("");
        // A sanitizer's pause at process exit would hide how soon an agent goes.
        std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
        if (tsan.find("atexit_sleep_ms") == std::string::npos)
            ::setenv("TSAN_OPTIONS", (tsan + " atexit_sleep_ms=0").c_str(), 1);
        setServiceName("vantrel_orvask_service");
        platform::set_event_syslog(false);
        status_ = Exec_Status_s{};
    }

    void TearDown() override {
        // Closing the run mutexes lets every agent go; wait for them to end
        // before their state root disappears.
        agents_.reset();
        for (uint32_t pid : startedPids())
            EXPECT_TRUE(waitForExit(pid, 10000)) << "agent " << pid << " still runs";
        ::nftw(
            dir_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

    void writeConfig(const std::string& text) { std::ofstream(config_, std::ios::binary) << text; }

    KRVAgents& makeAgents(int64_t timeoutSeconds) {
        agents_ = std::make_unique<KRVAgents>(&status_, config_.c_str());
        agents_->setStartAgentTimeout(timeoutSeconds);
        return *agents_;
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // The log's lines that start with the word, without their pid.
    std::vector<std::string> logged(const std::string& word) {
        std::vector<std::string> out;
        for (const std::string& l : logLines())
            if (l.rfind(word + " ", 0) == 0)
                out.push_back(l.substr(0, l.find_last_of(' ')));
        return out;
    }

    std::vector<uint32_t> startedPids() {
        std::vector<uint32_t> pids;
        for (const std::string& l : logLines())
            if (l.rfind("start ", 0) == 0 || l.rfind("launcher ", 0) == 0)
                pids.push_back(static_cast<uint32_t>(std::stoul(l.substr(l.find_last_of(' ')))));
        return pids;
    }

    // The first texts of the event log's records, in order.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& r : platform::read_event_log())
            out.push_back(r.strings.empty() ? std::string() : r.strings[0]);
        return out;
    }

    Exec_Status_s status() { return copyExecStatus(&status_); }

    std::string dir_, log_, config_;
    Exec_Status_s status_{};
    std::unique_ptr<KRVAgents> agents_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The index of the first event holding the text, or -1.
int eventIndex(const std::vector<std::string>& events, const std::string& part) {
    for (size_t i = 0; i < events.size(); ++i)
        if (contains(events[i], part))
            return static_cast<int>(i);
    return -1;
}

TEST_F(AgentsTest, StartsInByteOrderPassingRemoteAgentsAndStopsAtTheFirstFailure) {
    KRVAgents& agents = makeAgents(20);
    agents.add("c", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    agents.add("b", AGENT_TYPE_PROGRAM, "vo_no_such_agent", "localhost", 0);
    agents.add("a", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    agents.add("B", AGENT_TYPE_REMOTE, "", "10.1.2.3", 4711); // sorts first
    EXPECT_FALSE(agents.startAll());

    EXPECT_EQ(logged("start"),
              std::vector<std::string>{"start a " + std::to_string(agents.find("a")->getPort())});
    EXPECT_EQ(agents.find("B")->getState(), AGENT_REMOTE);
    EXPECT_EQ(agents.find("a")->getState(), AGENT_RUNNING);
    EXPECT_EQ(agents.find("b")->getState(), AGENT_STOPPED);
    EXPECT_EQ(agents.find("c")->getState(), AGENT_STOPPED);
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 2);
    EXPECT_EQ(s.retCode, 2); // no such program
    EXPECT_TRUE(contains(s.message, "Server startup, failed to create agent:'b' "
                                    "program:'vo_no_such_agent'"))
        << s.message;

    // The failed launch carries its argument vector as the event's data.
    bool withData = false;
    for (const auto& r : platform::read_event_log())
        if (!r.strings.empty() && contains(r.strings[0], "failed to create agent:'b'")) {
            std::string data(r.data.begin(), r.data.end());
            withData = data == "vo_no_such_agent " + config_ + " b " +
                                   std::to_string(agents.find("b")->getPort());
        }
    EXPECT_TRUE(withData);

    // The running agent listens on the port it was given and owns its instance.
    auto a = agents.find("a");
    EXPECT_NE(a->getPort(), 0);
    EXPECT_EQ(a->testConnect(&status_), 0);
    EXPECT_TRUE(instanceExists("a"));
    EXPECT_TRUE(processAlive(a->getProcessId()));
    // Names are matched exactly.
    EXPECT_EQ(agents.find("A"), nullptr);
}

// An agent's program is a file beside the service program, named by a bare
// file name: nothing along PATH and no path, even one to a real agent program.
// A program agent is given the configuration file as its first argument, so a
// shell would run the configuration as its script.
TEST_F(AgentsTest, ProgramsAreStartedOnlyFromBesideTheServiceProgram) {
    const std::string marker = dir_ + "/ran";
    writeConfig("touch " + marker + "\n");
    const std::string fakePath = platform::executable_dir() + "/" + kFake;
    ASSERT_TRUE(platform::is_executable_file(fakePath));
    for (const std::string& program :
         {std::string("sh"), std::string("/bin/sh"), fakePath, std::string("./") + kFake,
          std::string("../") +
              platform::executable_dir().substr(platform::executable_dir().find_last_of('/') + 1) +
              "/" + kFake,
          std::string(".."), std::string("")}) {
        SCOPED_TRACE(program);
        KRVAgents& agents = makeAgents(5);
        agents.add("x", AGENT_TYPE_PROGRAM, program, "localhost", 0);
        agents.add("y", AGENT_TYPE_SERVICE, program, "localhost", 4711);
        EXPECT_FALSE(agents.startAgent("x"));
        Exec_Status_s s = status();
        EXPECT_EQ(s.comCode, 2);
        EXPECT_EQ(s.retCode, 2); // no such program
        EXPECT_TRUE(contains(s.message, "Server startup, failed to create agent:'x' program:'" +
                                            program + "'"))
            << s.message;
        EXPECT_FALSE(agents.startAgent("y"));
        EXPECT_EQ(agents.find("x")->getState(), AGENT_STOPPED);
        EXPECT_EQ(agents.find("y")->getState(), AGENT_STOPPED);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(logged("start").empty());
    EXPECT_TRUE(logged("launcher").empty());

    // The same program by its bare name starts.
    KRVAgents& agents = makeAgents(20);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    EXPECT_TRUE(agents.startAgent("x"));
    EXPECT_EQ(logged("start").size(), 1u);
}

TEST_F(AgentsTest, ProgramThatEndsDuringTheWaitIsAborted) {
    writeConfig("[x]\r\nfake=exit\r\n");
    KRVAgents& agents = makeAgents(3);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    EXPECT_FALSE(agents.startAll());
    auto ev = events();
    int aborted =
        eventIndex(ev, "Agent 'x', startup error, the program:'vo_fake_agent' was aborted");
    int timeout = eventIndex(ev, "Agent 'x', startup error, timeout on wait to initialize TCP/IP "
                                 "of program:'vo_fake_agent', seconds elapsed 0s");
    EXPECT_GE(aborted, 0);
    EXPECT_GT(timeout, aborted);
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 2);
    EXPECT_EQ(s.retCode, 11);
    EXPECT_EQ(agents.find("x")->getState(), AGENT_STOPPED);
}

TEST_F(AgentsTest, InstanceThatDoesNotTakeTheConnectionFailsTheStart) {
    // Both create the instance mutex before anything listens on the port.
    for (const char* flags : {"refuse", "mutex_first,slow"}) {
        SCOPED_TRACE(flags);
        writeConfig(std::string("[x]\r\nfake=") + flags + "\r\nslow_ms=4000\r\n");
        KRVAgents& agents = makeAgents(10);
        agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
        EXPECT_FALSE(agents.startAll());
        Exec_Status_s s = status();
        EXPECT_EQ(s.comCode, 2);
        EXPECT_EQ(s.retCode, 11);
        EXPECT_TRUE(contains(
            s.message, "Agent 'x', startup error, TCP/IP connection to program:'vo_fake_agent'"))
            << s.message;
        auto ev = events();
        int refused = eventIndex(ev, "comCode: 3, retCode: 10061, message: error connecting to the "
                                     "localhost");
        EXPECT_GE(refused, 0);
        EXPECT_EQ(agents.find("x")->getState(), AGENT_STOPPED);
        // Dropping the table closes the run mutex, which ends the program.
        agents_.reset();
        for (uint32_t pid : startedPids())
            EXPECT_TRUE(waitForExit(pid, 15000));
        ::unlink(log_.c_str());
        ::unlink(platform::event_log_path().c_str());
    }
}

TEST_F(AgentsTest, SlowListenerStartsWithinTheTimeout) {
    writeConfig("[x]\r\nfake=slow\r\nslow_ms=2500\r\n");
    KRVAgents& agents = makeAgents(15);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    uint64_t t0 = platform::monotonic_ms();
    EXPECT_TRUE(agents.startAll()) << status().message;
    EXPECT_GE(platform::monotonic_ms() - t0, 2500u);
    auto x = agents.find("x");
    EXPECT_EQ(x->getState(), AGENT_RUNNING);
    EXPECT_EQ(x->testConnect(&status_), 0);
    EXPECT_EQ(logged("ready"), std::vector<std::string>{"ready x"});
}

TEST_F(AgentsTest, TimeoutReportsTheSecondsElapsed) {
    writeConfig("[x]\r\nfake=slow\r\nslow_ms=4000\r\n");
    KRVAgents& agents = makeAgents(2);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    uint64_t t0 = platform::monotonic_ms();
    EXPECT_FALSE(agents.startAll());
    uint64_t took = platform::monotonic_ms() - t0;
    EXPECT_GE(took, 2000u); // measured on the clock, not in CPU time
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 2);
    EXPECT_EQ(s.retCode, 11);
    std::cmatch m;
    ASSERT_TRUE(std::regex_search(
        s.message, m,
        std::regex("Agent 'x', startup error, timeout on wait to initialize TCP/IP of "
                   "program:'vo_fake_agent', seconds elapsed ([0-9]+)s$")))
        << s.message;
    EXPECT_EQ(std::stoull(m[1].str()), took / 1000);
}

TEST_F(AgentsTest, ZeroTimeoutFailsEveryLocalStartAtOnce) {
    KRVAgents& agents = makeAgents(0);
    agents.add("p", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    agents.add("s", AGENT_TYPE_SERVICE, kFake, "localhost", 4711);
    agents.add("r", AGENT_TYPE_REMOTE, "", "10.1.2.3", 4711);
    for (const char* name : {"p", "s"}) {
        SCOPED_TRACE(name);
        uint64_t t0 = platform::monotonic_ms();
        EXPECT_FALSE(agents.startAgent(name));
        EXPECT_LT(platform::monotonic_ms() - t0, 1000u);
        Exec_Status_s s = status();
        EXPECT_EQ(s.retCode, 11);
        EXPECT_TRUE(
            contains(s.message, "Agent '" + std::string(name) +
                                    "', startup error, timeout on wait to initialize "
                                    "TCP/IP of program:'vo_fake_agent', seconds elapsed 0s"))
            << s.message;
        EXPECT_EQ(agents.find(name)->getState(), AGENT_STOPPED);
    }
    // A remote agent is never launched, whatever the timeout.
    EXPECT_TRUE(agents.startAgent("r"));
    EXPECT_EQ(agents.find("r")->getState(), AGENT_REMOTE);
}

// A service agent counts as started once its launcher has started the
// installed service (which then runs and listens): a launcher that fails or
// does not end within the start-up timeout fails the start.
TEST_F(AgentsTest, ServiceAgentCountsAsStartedWhenItsLauncherHasStartedTheService) {
    struct Case {
        const char* what;
        const char* launcherMs;
        const char* launcherExit;
        bool portHeld; // another program listens on the agent's port
        bool started;
        int retCode;
        std::string report; // PORT stands for the agent's port
    };
    const std::vector<Case> cases{
        {"started", "0", "0", false, true, 0, ""},
        {"failed", "0", "1", false, false, 1062,
         "Agent 'nitgen', startup error, the program:'vo_fake_agent' did not start the agent's "
         "service, exit code 1; its port is PORT, the agent's event-log lines say why"},
        {"failed, its port held", "0", "1", true, false, 1062,
         "Agent 'nitgen', startup error, the program:'vo_fake_agent' did not start the agent's "
         "service, exit code 1; its port PORT is in use by another program (error 10048)"},
        {"too slow", "4000", "0", false, false, 11,
         "Agent 'nitgen', startup error, timeout on wait to initialize TCP/IP of "
         "program:'vo_fake_agent', seconds elapsed 1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<vo_test::PortHeldElsewhere> holder;
        int port = vo_test::free_port();
        if (c.portHeld) {
            holder = std::make_unique<vo_test::PortHeldElsewhere>();
            port = holder->port();
        }
        ASSERT_NE(port, 0);
        std::string report = c.report;
        if (const size_t at = report.find("PORT"); at != std::string::npos)
            report.replace(at, 4, std::to_string(port));
        ::setenv("VO_FAKE_AGENT_LAUNCHER_MS", c.launcherMs, 1);
        ::setenv("VO_FAKE_AGENT_LAUNCHER_EXIT", c.launcherExit, 1);
        status_ = Exec_Status_s{};
        KRVAgents& agents = makeAgents(1);
        agents.add("nitgen", AGENT_TYPE_SERVICE, kFake, "localhost", port);
        EXPECT_EQ(agents.startAll(), c.started) << status().message;
        auto agent = agents.find("nitgen");
        EXPECT_EQ(agent->getState(), c.started ? AGENT_RUNNING : AGENT_STOPPED);
        EXPECT_EQ(agent->getPort(), port); // the configured port is kept
        if (c.started) {
            // The launcher ran with "-a" and has ended.
            EXPECT_TRUE(waitForExit(agent->getProcessId(), 0));
            // The run mutex carries the configured port.
            Exec_Status_s s{};
            KRVMutex probe(&s);
            const std::string runMutex = "nitgen_" + std::to_string(port);
            EXPECT_TRUE(probe.exists(runMutex.c_str(), true));
            EXPECT_TRUE(agents.stopAgent("nitgen"));
            EXPECT_FALSE(probe.exists(runMutex.c_str(), true));
        } else {
            Exec_Status_s s = status();
            EXPECT_EQ(s.comCode, 2);
            EXPECT_EQ(s.retCode, c.retCode);
            EXPECT_TRUE(contains(s.message, report)) << s.message;
        }
    }
    ::unsetenv("VO_FAKE_AGENT_LAUNCHER_MS");
    ::unsetenv("VO_FAKE_AGENT_LAUNCHER_EXIT");
    EXPECT_EQ(logged("launcher").size(), cases.size());
}

TEST_F(AgentsTest, UnknownNamesAreReportedInFull) {
    KRVAgents& agents = makeAgents(5);
    agents.add("nitgen", AGENT_TYPE_REMOTE, "", "10.1.2.3", 4711);
    const std::string longName(300, 'n');
    struct Case {
        bool stop;
        std::string name;
        int retCode;
    };
    for (const Case& c : {Case{false, "Nitgen", 5}, Case{true, "Nitgen", 8},
                          Case{false, longName, 5}, Case{true, longName, 8}}) {
        SCOPED_TRACE(c.name.substr(0, 10) + (c.stop ? " stop" : " start"));
        EXPECT_FALSE(c.stop ? agents.stopAgent(c.name) : agents.startAgent(c.name));
        Exec_Status_s s = status();
        EXPECT_EQ(s.comCode, 1);
        EXPECT_EQ(s.retCode, c.retCode);
        EXPECT_TRUE(contains(s.message, "message: Invalid parameters, the agent " + c.name +
                                            " doesn't exists"))
            << s.message;
    }
    // The remote agent: a restart is true at once, a stop makes it stopped.
    EXPECT_TRUE(agents.startAgent("nitgen"));
    EXPECT_EQ(agents.find("nitgen")->getState(), AGENT_REMOTE);
    EXPECT_TRUE(agents.stopAgent("nitgen"));
    EXPECT_EQ(agents.find("nitgen")->getState(), AGENT_STOPPED);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(AgentsTest, StopLetsTheProgramGo) {
    KRVAgents& agents = makeAgents(20);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    ASSERT_TRUE(agents.startAll()) << status().message;
    auto x = agents.find("x");
    uint32_t pid = x->getProcessId();
    ASSERT_TRUE(processAlive(pid));
    EXPECT_TRUE(agents.stopAgent("x"));
    EXPECT_EQ(x->getState(), AGENT_STOPPED);
    EXPECT_TRUE(waitForExit(pid, 10000));
    EXPECT_FALSE(instanceExists("x"));
    EXPECT_EQ(logged("exit"), std::vector<std::string>{"exit x"});
    // Stopping a stopped agent is harmless.
    EXPECT_TRUE(agents.stopAgent("x"));
}

TEST_F(AgentsTest, StartingARunningAgentAgainReplacesItsProgram) {
    // What a start of the server after a pause does.
    KRVAgents& agents = makeAgents(20);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    ASSERT_TRUE(agents.startAll()) << status().message;
    auto x = agents.find("x");
    uint32_t oldPid = x->getProcessId();
    ASSERT_TRUE(agents.startAll()) << status().message;
    EXPECT_EQ(x->getState(), AGENT_RUNNING);
    EXPECT_NE(x->getProcessId(), oldPid);
    EXPECT_TRUE(waitForExit(oldPid, 0));
    EXPECT_TRUE(processAlive(x->getProcessId()));
    EXPECT_EQ(x->testConnect(&status_), 0);
    EXPECT_TRUE(logged("second").empty());
}

TEST_F(AgentsTest, AgentFoundBeforeAReloadStaysUsable) {
    KRVAgents& agents = makeAgents(20);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    ASSERT_TRUE(agents.startAll()) << status().message;
    auto x = agents.find("x");
    uint32_t pid = x->getProcessId();
    agents.clear(); // a reload empties the table
    EXPECT_EQ(agents.find("x"), nullptr);
    EXPECT_EQ(x->getState(), AGENT_RUNNING);
    EXPECT_EQ(x->testConnect(&status_), 0);
    x.reset(); // the last holder closes the run mutex: the program ends
    EXPECT_TRUE(waitForExit(pid, 10000));
}

TEST_F(AgentsTest, RestartWaitsForTheOldInstanceToEnd) {
    // The old instance keeps its instance mutex 1.5 s after it was let go: a
    // new one launched meanwhile would refuse to run as a second instance.
    writeConfig("[x]\r\nfake=linger\r\nlinger_ms=1500\r\n");
    KRVAgents& agents = makeAgents(20);
    agents.add("x", AGENT_TYPE_PROGRAM, kFake, "localhost", 0);
    ASSERT_TRUE(agents.startAll()) << status().message;
    auto x = agents.find("x");
    uint32_t oldPid = x->getProcessId();
    int oldPort = x->getPort();

    EXPECT_TRUE(agents.startAgent("x")) << status().message;
    // The old instance was up: reported as a warning before it was stopped.
    auto recs = platform::read_event_log();
    bool warned = false;
    for (const auto& r : recs)
        if (!r.strings.empty() &&
            contains(r.strings[0], "comCode: 2, retCode: 0, message: Fail, the agent is running "
                                   "and is not allowed to receive new connections. See the "
                                   "firewall settings"))
            warned = r.type == platform::EventType::Warning;
    EXPECT_TRUE(warned);

    EXPECT_EQ(x->getState(), AGENT_RUNNING);
    EXPECT_NE(x->getProcessId(), oldPid);
    EXPECT_NE(x->getPort(), oldPort);
    EXPECT_TRUE(waitForExit(oldPid, 0)); // gone before the new one was launched
    EXPECT_TRUE(logged("second").empty());
    EXPECT_EQ(logged("ready"), (std::vector<std::string>{"ready x", "ready x"}));
    EXPECT_EQ(x->testConnect(&status_), 0);
}

TEST_F(AgentsTest, KilledServiceFreesTheRunMutex) {
    vo_test::ChildProcess service;
    ASSERT_TRUE(service.start(vo_test::test_program("vo_agents_service_child"), {config_, "x"}));
    std::string answer = service.read_line(30000);
    ASSERT_EQ(answer.rfind("started ", 0), 0u) << answer;
    uint32_t pid = static_cast<uint32_t>(std::stoul(answer.substr(8)));
    ASSERT_TRUE(processAlive(pid));
    ASSERT_TRUE(instanceExists("x"));

    service.kill_and_reap(SIGKILL);
    uint64_t t0 = platform::monotonic_ms();
    ASSERT_TRUE(waitForExit(pid, 10000)) << "the agent outlived its service";
    EXPECT_LE(platform::monotonic_ms() - t0, 1000u);
    EXPECT_EQ(logged("exit"), std::vector<std::string>{"exit x"});
    EXPECT_FALSE(instanceExists("x"));
}

} // namespace
