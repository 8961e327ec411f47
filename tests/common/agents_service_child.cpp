// A service process for the agent manager's tests: it starts one program agent
// and keeps running until it is killed.
//
//   vo_agents_service_child <configuration file> <agent name>
//
// Prints "started <pid>" (the agent's process id) or "failed <status text>" on
// standard output, then waits for standard input to end.
#include "sources/common/KRVAgents.h"
#include "sources/common/Util.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    Exec_Status_s status{};
    KRVAgents agents(&status, argv[1]);
    agents.setStartAgentTimeout(20);
    agents.add(argv[2], AGENT_TYPE_PROGRAM, "vo_fake_agent", "localhost", 0);
    if (agents.startAll())
        std::printf("started %u\n", agents.find(argv[2])->getProcessId());
    else
        std::printf("failed %s\n", copyExecStatus(&status).message);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
