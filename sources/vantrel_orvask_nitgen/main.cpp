// vantrel_orvask_nitgen: the fingerprint agent. The service program starts it as
// an installed service ("-a"); it runs while the service program holds its run
// mutex. In a console ("-d" / "-dv") it runs the same start, run and stop; the
// other options install, start, stop, query and remove the service.
#include "sources/common/vantrel_orvask_svc.h"

int main(int argc, char** argv) {
    return vantrel_orvask_svc::programMain(argc, argv);
}
