// vantrel_orvask_nitgen: the fingerprint agent. The service program starts it as
// an installed service ("-a"); it runs while the service program holds its run
// mutex. In a console ("-d" / "-dv") it runs the same start, run and stop; the
// other options install, start, stop, query and remove the service.
#include "sources/common/Util.h"
#include "sources/common/vantrel_orvask_svc.h"
#include "sources/service/WinService.h"

namespace {

vantrel_orvask_svc g_service(processExecStatus());

} // namespace

int main(int argc, char** argv) {
    setServiceName("vantrel_orvask_nitgen");
    setServiceProgram({"vantrel_orvask_nitgen", "Vantrel Orvask Nitgen Service",
                       "Service to interact with Nitgen FDU04 and FDU06 devices", "1.1",
                       &g_service});
    const int result = serviceFrameMain(argc, argv);
    // Server, parameters and mutexes go while the process's pools still run.
    g_service.release();
    return result;
}
