// The fingerprint agent program with the drain of a running command shortened
// to 3 s, for the tests of a stop while a command hangs in the reader.
#include "sources/common/vantrel_orvask_svc.h"

int main(int argc, char** argv) {
    vantrel_orvask_svc::setCommandDrainMs(3000);
    return vantrel_orvask_svc::programMain(argc, argv);
}
