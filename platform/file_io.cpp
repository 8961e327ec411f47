/*
 * Opens files as plain descriptors, C++ stream buffers or C streams, and reads whole files into
 * memory. Every open goes through open_file_descriptor, which sets close-on-exec in the open call
 * itself, leaving no gap in which another thread could start a program. The stream variants wrap
 * that descriptor in an object that closes it.
 */
#include "platform/file_io.h"

#include "platform/errors.h"

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <ios>
#include <unistd.h>

namespace platform {

namespace {

uint32_t file_error(int err) {
    return to_windows_error(err, ErrorSite::KernelObject);
}

// Creating and truncating happen here only. The two mappings below describe the already open
// descriptor to its wrapper and must agree with these flags on the direction of access.
int open_flags(FileMode mode) {
    switch (mode) {
    case FileMode::Read:
        return O_RDONLY;
    case FileMode::Write:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case FileMode::Append:
        return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

std::ios::openmode stream_mode(FileMode mode) {
    switch (mode) {
    case FileMode::Read:
        return std::ios::in | std::ios::binary;
    case FileMode::Write:
        return std::ios::out | std::ios::binary;
    case FileMode::Append:
        return std::ios::out | std::ios::app | std::ios::binary;
    }
    return std::ios::in | std::ios::binary;
}

const char* stdio_mode(FileMode mode) {
    switch (mode) {
    case FileMode::Read:
        return "rb";
    case FileMode::Write:
        return "wb";
    case FileMode::Append:
        return "ab";
    }
    return "rb";
}

} // namespace

int open_file_descriptor(const std::string& path, FileMode mode, uint32_t* error,
                         unsigned new_mode) {
    int fd;
    do {
        // O_NOCTTY keeps a terminal device opened by path from becoming the controlling terminal.
        fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NOCTTY,
                    static_cast<mode_t>(new_mode));
    } while (fd < 0 && errno == EINTR);
    if (error)
        *error = fd < 0 ? file_error(errno) : 0;
    return fd;
}

template <class C>
std::unique_ptr<std::basic_streambuf<C>> open_file_buffer(const std::string& path, FileMode mode,
                                                          uint32_t* error, unsigned new_mode) {
    const int fd = open_file_descriptor(path, mode, error, new_mode);
    if (fd < 0)
        return nullptr;
    // The buffer owns the descriptor and closes it when it goes.
    return std::make_unique<__gnu_cxx::stdio_filebuf<C>>(fd, stream_mode(mode));
}

// The template body is visible only in this file, so another character type needs its own
// instantiation here.
template std::unique_ptr<std::basic_streambuf<char>>
open_file_buffer<char>(const std::string&, FileMode, uint32_t*, unsigned);
template std::unique_ptr<std::basic_streambuf<wchar_t>>
open_file_buffer<wchar_t>(const std::string&, FileMode, uint32_t*, unsigned);

void FileStreamCloser::operator()(std::FILE* file) const {
    if (file)
        std::fclose(file);
}

FileStream open_file_stream(const std::string& path, FileMode mode, uint32_t* error,
                            unsigned new_mode) {
    const int fd = open_file_descriptor(path, mode, error, new_mode);
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, stdio_mode(mode));
    if (!file) {
        // Saved first because the calls below may change errno, then restored for the caller. A
        // failed fdopen leaves the descriptor open, so it is closed here.
        const int err = errno;
        if (error)
            *error = file_error(err);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return FileStream(file);
}

uint32_t close_file_stream(FileStream& file) {
    // Released before closing, so the deleter cannot close the stream a second time. fclose
    // flushes, which is where a full disk may first show up.
    std::FILE* f = file.release();
    if (!f)
        return 0;
    return std::fclose(f) == 0 ? 0 : file_error(errno);
}

uint32_t read_whole_file(const std::string& path, std::string* bytes, size_t max_bytes) {
    bytes->clear();
    uint32_t error = 0;
    const int fd = open_file_descriptor(path, FileMode::Read, &error);
    if (fd < 0)
        return error;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = file_error(errno);
            break;
        }
        if (n == 0)
            break;
        // Subtracting avoids an overflowing sum, and the size held never exceeds the limit. With a
        // limit of 20000 and 16384 bytes held, 3616 more fit and 3617 give 223.
        if (static_cast<size_t>(n) > max_bytes - bytes->size()) {
            error = kErrFileTooLarge;
            break;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Drops a partial read, so a caller never gets half a file along with an error.
    if (error)
        bytes->clear();
    return error;
}

bool is_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // The sign test matters: -1 from a closed descriptor has every bit set, FD_CLOEXEC included.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace platform
