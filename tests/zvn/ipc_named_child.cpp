// Child program of the IPC named-object tests: creates an IpcMutex owned, or
// releases an IpcSemaphore, on the parent's commands.
//   mcreate NAME | sopen NAME | srelease | exit
#include "zvn/IpcMutex.h"
#include "zvn/IpcSemaphore.h"

#include <iostream>
#include <sstream>
#include <string>

int main() {
    IpcMutex mutex;
    IpcSemaphore sem;
    ExecutionInfo info;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, name;
        in >> cmd >> name;
        int answer = -99;
        if (cmd == "mcreate")
            answer = mutex.create(&info, name.c_str(), true, true) ? 0 : info.retCode;
        else if (cmd == "sopen")
            answer = sem.open(&info, name.c_str(), true) ? 0 : info.retCode;
        else if (cmd == "srelease")
            answer = sem.unlock(&info) ? 0 : info.retCode;
        else if (cmd == "exit")
            return 0;
        std::cout << "r " << answer << std::endl;
    }
    return 0;
}
