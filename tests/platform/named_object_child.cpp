// Child program of the named-object tests: holds named mutexes and semaphores
// on the parent's commands (one command line in, one answer line out).
//   mcreate NAME OWNER | mopen NAME | mwait MS | mrelease
//   screate NAME INITIAL | sopen NAME | swait MS | srelease
//   rcreate NAME SIZE | close | exists NAME | exit
//   pingpong IN OUT ROUNDS: opens semaphores IN and OUT, then ROUNDS times
//     waits on IN (10 s at most) and releases OUT; answers 0, or the round
//     whose wait timed out (from 1) as a negative number.
#include "platform/named_object.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace platform;

int main() {
    std::unique_ptr<NamedMutex> mutex;
    std::unique_ptr<NamedSemaphore> sem;
    std::unique_ptr<SharedRegion> region;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, name;
        in >> cmd;
        long long answer = 0;
        if (cmd == "mcreate") {
            int owner = 0;
            in >> name >> owner;
            answer = NamedMutex::create(name, owner != 0, mutex);
        } else if (cmd == "mopen") {
            in >> name;
            answer = NamedMutex::open(name, mutex);
        } else if (cmd == "mwait") {
            unsigned long ms = 0;
            in >> ms;
            answer = mutex ? static_cast<int>(mutex->wait(static_cast<uint32_t>(ms))) : -1;
        } else if (cmd == "mrelease") {
            answer = mutex ? mutex->release() : -1;
        } else if (cmd == "screate") {
            long initial = 0;
            in >> name >> initial;
            answer = NamedSemaphore::create(name, initial, 0x7FFFFFFF, sem);
        } else if (cmd == "sopen") {
            in >> name;
            answer = NamedSemaphore::open(name, sem);
        } else if (cmd == "swait") {
            unsigned long ms = 0;
            in >> ms;
            answer = sem ? static_cast<int>(sem->wait(static_cast<uint32_t>(ms))) : -1;
        } else if (cmd == "srelease") {
            answer = sem ? sem->release(1) : -1;
        } else if (cmd == "rcreate") {
            unsigned long size = 0;
            in >> name >> size;
            answer = SharedRegion::create(name, size, region);
        } else if (cmd == "close") {
            mutex.reset();
            sem.reset();
            region.reset();
        } else if (cmd == "pingpong") {
            std::string out_name;
            long rounds = 0;
            in >> name >> out_name >> rounds;
            std::unique_ptr<NamedSemaphore> in_sem, out_sem;
            answer = NamedSemaphore::open(name, in_sem);
            if (answer == 0)
                answer = NamedSemaphore::open(out_name, out_sem);
            if (answer == 0) {
                for (long i = 0; i < rounds; ++i) {
                    if (in_sem->wait(10000) != ObjectWait::Acquired) {
                        answer = -(i + 1);
                        break;
                    }
                    out_sem->release(1);
                }
            }
        } else if (cmd == "exists") {
            in >> name;
            answer = named_object_exists(name) ? 1 : 0;
        } else if (cmd == "exit") {
            std::cout << "r 0" << std::endl;
            return 0;
        } else {
            answer = -99;
        }
        std::cout << "r " << answer << std::endl;
    }
    return 0;
}
