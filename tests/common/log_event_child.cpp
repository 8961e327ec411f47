// Child program of the event-log tests: reports argv[2] events under the
// service name argv[1] once its standard input gives a line, then answers "done".
#include "sources/common/Util.h"

#include "platform/eventlog.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    platform::set_event_syslog(false);
    setServiceName(argv[1]);
    int count = std::atoi(argv[2]);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    Exec_Status_s st{};
    for (int i = 0; i < count; ++i)
        logEvent(&st, __FILE__, __LINE__, 2, 5, "raw", 3, "child report %d %s", i,
                 std::string(300, 'c').c_str());
    std::cout << "done" << std::endl;
    return 0;
}
