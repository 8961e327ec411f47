// The HTTP layer of a server connection on any bytes: the request parser and
// the routing behind it (static files, redirects, error pages, preflights,
// uploads, the dynamic request "/ajax" answered by an echo application, and
// the WebSocket upgrade), however the bytes are split.
//
// Input: byte 0 is the size of the pieces the rest arrives in (0: one piece).
#include "chain_harness.h"

#include <filesystem>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Http_Setup* setup = new fuzz::Http_Setup();
    static fuzz::Chain_Harness* harness = new fuzz::Chain_Harness(fuzz::echoApplication);
    static uint64_t runs = 0;
    harness->run(&setup->chain, std::string(), data, size);
    // Uploads leave their files in the site: they do not pile up.
    if (++runs % 4096 == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(setup->root + "upload", ignored);
    }
    return 0;
}
