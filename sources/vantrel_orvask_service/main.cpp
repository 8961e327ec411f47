// vantrel_orvask_service: the service program. Runs as a service through the
// service manager, or in a console with "-d" / "-dv"; the other options install,
// start, stop, query and remove the service.
#include "sources/common/Util.h"
#include "sources/service/WinService.h"
#include "sources/vantrel_orvask_service/KRVSvc.h"

namespace {

// Built before main: it makes the executable's directory current.
KRVSvc g_service(processExecStatus());

} // namespace

int main(int argc, char** argv) {
    setServiceName("vantrel_orvask_service");
    setServiceProgram({"vantrel_orvask_service", "Vantrel Orvask HTTP Service",
                       "HTTP Proxy service to manage the resilience of 'Vantrel Orvask Servers'",
                       "1.1", &g_service});
    const int result = serviceFrameMain(argc, argv);
    // Server, cleaner and configuration go while the process's pools still run.
    g_service.release();
    return result;
}
