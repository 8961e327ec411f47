// Reading a console program's input (its standard input, or any descriptor it
// is given) in a way that another thread can interrupt: the service object's
// stop ends its command loop even while that loop waits for a line.
#pragma once

#include <cstddef>

namespace platform {

// The descriptor of standard input.
constexpr int kStandardInput = 0;

class InterruptibleInput {
public:
    InterruptibleInput();
    ~InterruptibleInput();
    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

    // Waits until fd has bytes, its end has come, or interrupt() has been
    // called. The number of bytes read (at most size), 0 at the end of input or
    // on an error, -1 once interrupted (from then on, every call).
    long read(int fd, char* buffer, size_t size);

    // From any thread (a signal handler's included); latches.
    void interrupt();

private:
    int wake_[2] = {-1, -1};
};

} // namespace platform
