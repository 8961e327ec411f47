// Helpers of the TLS tests: shell commands, small files, and certificates made
// per run with the openssl command.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace tls_test {

// Runs a shell command and returns its standard output (add 2>&1 for its
// errors); *status, when given, gets its exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed certificate for localhost and 127.0.0.1 (P-256 key) as
// <dir>/<name>.pem with its key <dir>/<name>.key. The openssl output on failure.
inline std::string makeCertificate(const std::string& dir, const std::string& name, bool* ok) {
    int status = -1;
    std::string out = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                              dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' 2>&1",
                          &status);
    *ok = status == 0;
    return out;
}

} // namespace tls_test
