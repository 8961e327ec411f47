// Helpers of the TLS tests: certificates made per run with the openssl command.
#pragma once

#include "platform/child_process.h"

#include <string>

namespace tls_test {

// A self-signed certificate for localhost and 127.0.0.1 (P-256 key) as
// <dir>/<name>.pem with its key <dir>/<name>.key. The openssl output on failure.
inline std::string makeCertificate(const std::string& dir, const std::string& name, bool* ok) {
    int status = -1;
    std::string out =
        vo_test::run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -days 2 -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                               dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' 2>&1",
                           &status);
    *ok = status == 0;
    return out;
}

} // namespace tls_test
