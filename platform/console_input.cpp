/*
 * Waits on an input descriptor and a private pipe together. One thread blocks in read() while
 * another calls interrupt(), which writes to the pipe. That byte is never read back, so the
 * interruption holds for the object's life.
 */
#include "platform/console_input.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

InterruptibleInput::InterruptibleInput() {
    // Without the pipe, interrupt() does nothing and read() waits on fd alone.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

InterruptibleInput::~InterruptibleInput() {
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

void InterruptibleInput::interrupt() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        // The byte stays in the pipe: every later read sees it.
        (void)!::write(wake_[1], &byte, 1);
    }
}

long InterruptibleInput::read(int fd, char* buffer, size_t size) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // Tested before fd, so an interruption wins over input that is ready too, which then stays
        // unread.
        if (wake_[0] >= 0 && (fds[1].revents & POLLIN))
            return -1;
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got < 0 ? 0 : static_cast<long>(got);
    }
}

} // namespace platform
