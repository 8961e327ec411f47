// Prints the state root that the layer takes in this process's environment,
// as "root <path>" ("root " when it is refused), and tries one event-log write
// ("event <result>"). The state-root tests run it as another user.
#include "platform/eventlog.h"
#include "platform/state_root.h"

#include <cstdio>

int main() {
    platform::set_event_syslog(false);
    std::printf("root %s\n", platform::state_root().c_str());
    std::printf("event %u\n", platform::report_event("state_root_child",
                                                     platform::EventType::Information, 0, 1, {}));
    return 0;
}
