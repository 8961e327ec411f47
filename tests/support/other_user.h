// Programs run as another local user: setpriv drops this (root) test process's
// identity to "nobody" for the child, so what a second user of the computer
// can do is tried with a genuinely different uid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

namespace vo_test {

constexpr uint32_t kOtherUid = 65534; // nobody
constexpr uint32_t kOtherGid = 65534;

// The program and arguments for ChildProcess::start, as the other user: the
// program to start is "/usr/bin/setpriv", followed by these arguments.
inline std::vector<std::string> as_other_user(const std::string& program,
                                              const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--reuid=" + std::to_string(kOtherUid),
                                 "--regid=" + std::to_string(kOtherGid), "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

inline const char* setpriv_program() {
    return "/usr/bin/setpriv";
}

// Whether the tests can act as another user (they run as root here).
inline bool can_act_as_other_user() {
    return ::geteuid() == 0 && ::access(setpriv_program(), X_OK) == 0;
}

} // namespace vo_test
