// Where Debian's headless browser is, for the tests that drive a real page.
#pragma once

#include <string>
#include <unistd.h>

namespace vo_test {

// The browser's program, or "" when it is not installed (scripts/setup-deps.sh
// installs it).
inline std::string chromium_path() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0)
            return p;
    return "";
}

} // namespace vo_test
