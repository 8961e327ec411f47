// The framing layer's reader on any bytes: frame heads of every width,
// oversized and bad heads, frames split anywhere and several in one block;
// the application writes every frame back through the layer.
//
// Input: byte 0 is the size of the pieces the rest arrives in (0: one piece).
#include "chain_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Logical_Protocols_Parms* chain = [] {
        auto* parms = new Logical_Protocols_Parms();
        parms->addZorvan();
        return parms;
    }();
    static fuzz::Chain_Harness* harness = new fuzz::Chain_Harness(fuzz::echoApplication);
    harness->run(chain, std::string(), data, size);
    return 0;
}
