// The fingerprint agent's runtime for the black-box tests: the real programs
// in a runtime folder of their own (both programs and the simulated reader
// library side by side, the service program's configuration with a "nitgen"
// section, a state root), and what the tests ask of the agent's service.
#pragma once

#include "vantrel_orvask_service/svc_test_util.h"

#include "platform/named_object.h"
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace agent_test {

using namespace svc_test;

inline const char* const kAgent = "vantrel_orvask_nitgen";
inline const char* const kDefaultScenario = "width=260\nheight=300\nframes=3\nframe_ms=10\n"
                                            "finger=right-index\n";

// A runtime with the agent beside the service program. The scenario file and
// the reader's call log are named in this process's environment, which every
// program started from here (and the daemons they start) inherits.
class AgentRuntime : public Runtime {
public:
    AgentRuntime() {
        agent = dir + "/" + kAgent;
        for (const char* file : {kAgent, "libvo_reader_sim.so"})
            std::filesystem::copy_file(binDir() + "/" + file, dir + "/" + file,
                                       std::filesystem::copy_options::overwrite_existing);
        do
            agentPort = freePort();
        while (agentPort == port);
        scenario = dir + "/reader.scenario";
        readerLog = dir + "/reader.log";
        writeScenario(kDefaultScenario);
        ::setenv("VO_READER_SCENARIO", scenario.c_str(), 1);
        ::setenv("VO_READER_LOG", readerLog.c_str(), 1);
        useStateOf(*this);
    }
    ~AgentRuntime() {
        ::unsetenv("VO_READER_SCENARIO");
        ::unsetenv("VO_READER_LOG");
    }

    std::string nitgenSection(const std::string& extra = "host_name=agent-host\r\n") const {
        return "\r\n[nitgen]\r\ntype=2\r\nport=" + std::to_string(agentPort) +
               "\r\nprogram=vantrel_orvask_nitgen\r\n" + extra;
    }
    void writeAgentIni() const { writeIni(nitgenSection()); }
    void writeScenario(const std::string& text) const { writeFile(scenario, text); }

    // Runs the agent with the given options; waits for its end.
    Result runAgent(const std::vector<std::string>& args, const std::string& input = "",
                    uint64_t timeoutMs = 60000) const {
        return runProgram(agent, args, input, timeoutMs);
    }

    std::string listening() const {
        return "Agent 'nitgen' - started and listening on port " + std::to_string(agentPort);
    }
    std::string stopped() const { return "stopped listening on port " + std::to_string(agentPort); }
    std::string runMutexName() const { return "Global\\KRV_nitgen_" + std::to_string(agentPort); }

    // The calls of one library function in the reader's log.
    size_t readerCalls(const std::string& function) const {
        std::istringstream lines(readFile(readerLog));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(function, 0) == 0)
                ++n;
        return n;
    }

    std::string agent;
    int agentPort = 0;
    std::string scenario;
    std::string readerLog;
};

inline platform::ServiceStatus agentStatus(const Runtime& rt) {
    useStateOf(rt);
    uint32_t error = 0;
    platform::ServiceStatus status;
    platform::ScHandle manager = platform::open_sc_manager(error);
    platform::ScHandle service = platform::open_service(manager, kAgent, error);
    if (service)
        platform::query_service_status(service, status, error);
    return status;
}

inline bool agentRuns(const Runtime& rt) {
    return agentStatus(rt).current_state == platform::kServiceRunning;
}

// No agent process runs any more.
inline bool agentStopped(const Runtime& rt) {
    return agentStatus(rt).current_state == platform::kServiceStopped;
}

inline bool refused(int port) {
    return !vo_test::LoopbackSocket(port).connected();
}

// The event-log line that ends with the text ("" when none).
inline std::string eventLine(const Runtime& rt, const std::string& text) {
    for (const auto& l : rt.eventLines())
        if (Runtime::endsWith(l, text))
            return l;
    return "";
}

inline void uninstallAgent(const AgentRuntime& rt) {
    Result r = rt.runAgent({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The run mutex that the service program would own, owned by the test.
class RunMutex {
public:
    RunMutex(const AgentRuntime& rt) {
        useStateOf(rt);
        result = platform::NamedMutex::create(rt.runMutexName(), true, mutex);
    }
    uint32_t result = 0;
    std::unique_ptr<platform::NamedMutex> mutex;
};

} // namespace agent_test
