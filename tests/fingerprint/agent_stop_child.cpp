// The agent's service object in a program of its own, for the test of a stop
// signal that comes before the start: it signals, then runs the console mode
// (start, run, stop) and prints what happened. It reads the configuration
// beside itself, like the agent.
#include "sources/common/Util.h"
#include "sources/common/vantrel_orvask_svc.h"

#include <cstdio>

int main() {
    setServiceName("vantrel_orvask_nitgen");
    vantrel_orvask_svc service(processExecStatus());
    std::printf("%s\n", service.signalStop() ? "signalled" : "not signalled");
    std::fflush(stdout);
    const bool ok = service.runAsApplication(0, nullptr, SVC_DESKTOP_VISIBLE);
    service.release();
    std::printf("%s\n", ok ? "stopped" : "failed");
    return ok ? 0 : 1;
}
