// Files of the programs, always opened close-on-exec: a program that the
// service or the agent starts never inherits a configuration, a record, a
// preview or a page that happened to be open at that moment. Files are opened
// in binary form (no newline translation), shared with other readers and
// writers. Errors are Windows numbers (platform/errors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <streambuf>
#include <string>

namespace platform {

enum class FileMode {
    Read,   // an existing file, for reading
    Write,  // created, or truncated when it exists, for writing
    Append, // created when missing, every write at its end
};

// A descriptor of path, close-on-exec; -1 and *error when it cannot be opened.
// A new file gets new_mode (less the umask).
int open_file_descriptor(const std::string& path, FileMode mode, uint32_t* error = nullptr,
                         unsigned new_mode = 0644);

// A stream buffer on the file (closed with the buffer); null and *error when it
// cannot be opened. Instances for char and wchar_t.
template <class C>
std::unique_ptr<std::basic_streambuf<C>> open_file_buffer(const std::string& path, FileMode mode,
                                                          uint32_t* error = nullptr,
                                                          unsigned new_mode = 0644);

// A C stream on the file. The owner closes it on destruction; close_file_stream
// closes it earlier and tells whether everything written reached the file.
struct FileStreamCloser {
    void operator()(std::FILE* file) const;
};
using FileStream = std::unique_ptr<std::FILE, FileStreamCloser>;
FileStream open_file_stream(const std::string& path, FileMode mode, uint32_t* error = nullptr,
                            unsigned new_mode = 0644);
// 0, or the Windows number of a failed flush or close; the stream is gone either way.
uint32_t close_file_stream(FileStream& file);

// The file is larger than the reader takes (ERROR_FILE_TOO_LARGE).
constexpr uint32_t kErrFileTooLarge = 223;

// The whole file into *bytes: 0, or the Windows number of the failure (the open,
// a read, or 223 when the file holds more than max_bytes). *bytes is emptied first.
uint32_t read_whole_file(const std::string& path, std::string* bytes,
                         size_t max_bytes = static_cast<size_t>(-1));

// Whether the descriptor is marked close-on-exec (false for a closed one).
bool is_close_on_exec(int fd);

} // namespace platform
