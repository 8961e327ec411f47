// Files and folders. File is one open file of the process, owned by its
// object; the functions below it name files by path.
//
// Files that other processes, or the next start, read while they may be
// rewritten: a rewrite goes to a temporary file beside the target and is
// renamed over it, so a reader finds the old content or the new one, never a
// part of either. A process killed during a rewrite leaves its temporary file
// behind; remove_abandoned_rewrites takes such files away.
#pragma once

#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

class File;
namespace internal {
// The open file's descriptor (-1 when none), for the platform's own calls that
// hand the file to the system (a socket sending from it).
int native_handle(const File& file);
// Whether File::open_read with a status first tries the open that crosses no
// link (on by default). Tests turn it off to see that the answers of the usual
// open are the same.
void set_open_without_links(bool enabled);
} // namespace internal

// What the system tells of an open file.
struct FileStatus {
    bool regular = false;   // a regular file
    bool directory = false; // a folder
    uint64_t size = 0;
    int64_t modified = 0; // last modification, seconds since the epoch
    uint64_t links = 0;   // the names the file has
    uint64_t device = 0;  // the device and the file's number on it: together
    uint64_t inode = 0;   // they tell one file from every other, while it exists
};

// One open file, closed when its object goes (or is given another file).
// Every file is opened close-on-exec, so that no child process inherits it,
// and without waiting: a FIFO without a peer does not hold the opening thread.
// Reads and writes then block as usual. Failures are answered as Windows
// numbers (0 for success); a path holding a NUL byte is refused with 87.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // An existing file or folder, for reading; links are followed. A terminal
    // never becomes the process's own.
    uint32_t open_read(const std::string& path);
    // The same, with the open file's status in *status. A regular file is left
    // as opened, without waiting (its reads never wait for a peer): one system
    // call fewer than open_read followed by status. On failure nothing is open.
    // The path is first walked without following any link (unless
    // withoutLinksFirst is false); only when that meets a link (or the system
    // cannot walk so) is it opened again with links followed. The answer is
    // the same either way.
    uint32_t open_read(const std::string& path, FileStatus* status, bool withoutLinksFirst = true);
    // The open file was reached along its path as written: no component of it
    // (the last one included) was a symbolic link, and the file lies where
    // the path, made plain of "." and empty components, names it.
    bool opened_without_links() const { return fd_ >= 0 && withoutLinks_; }
    // The same as open_read with a status and the walk without links first,
    // but that walk passes through folder ("<dir>/<name>", where path begins
    // with "<dir>/"): it goes into it and back out ("<folder>/../<rest of
    // path>"), crossing no link, and is refused when anything is renamed or
    // mounted meanwhile. So the one walk that finds the file also shows that
    // folder was then a folder of its own at its place, no link. When that
    // walk cannot be made (no such folder, no search permission in it, a
    // link on the way, a rename meanwhile), path is opened as open_read opens
    // it. The answer is the same either way.
    uint32_t open_read_through(const std::string& path, const std::string& folder,
                               FileStatus* status);
    // The folder that the walk which opened the file passed through as above
    // ("" when it did not).
    const std::string& passed_folder() const { return passedFolder_; }
    // The entry that path names, for its status alone: it takes no read
    // permission; links are followed.
    uint32_t open_entry(const std::string& path);
    // A folder, for create_in and real_path; links are followed.
    uint32_t open_folder(const std::string& path);

    enum class Create {
        New,      // fails with 183 when the name is taken
        Truncate, // an existing file is emptied
    };
    // A file for writing, created with mode when it does not exist.
    uint32_t create(const std::string& path, Create how, unsigned mode = 0644);
    // The file name in the open folder, for writing: created with mode when it
    // does not exist, its content kept otherwise. A name that is a symbolic link
    // is refused, whatever it points to.
    uint32_t create_in(const File& folder, const std::string& name, unsigned mode = 0644);

    bool is_open() const { return fd_ >= 0; }
    // 0, or the failure the system reported on closing (the bytes written may
    // not all have reached the file).
    uint32_t close();
    uint32_t status(FileStatus* out) const;
    // Where the open file lies now, links resolved ("" when it cannot be told).
    std::string real_path() const;
    // Reads until size bytes or the end of the file; answers the count read.
    // error (optional) receives 0 or the failure that stopped it.
    size_t read(void* buffer, size_t size, uint32_t* error = nullptr);
    // Writes every byte unless a failure stops it; answers the count written.
    size_t write(const void* data, size_t size, uint32_t* error = nullptr);
    // Cuts (or extends) the file to size bytes.
    uint32_t truncate(uint64_t size);

private:
    friend int internal::native_handle(const File& file);
    // Takes fd (the failure in errno when it is -1).
    uint32_t adopt(int fd);
    // Closes and answers 87: the arguments cannot name a file.
    uint32_t refuse();
    // Takes the file opened (fd, or -1 with the failure in errno) for
    // open_read with a status, and gives its status.
    uint32_t adopt_with_status(int fd, bool withoutLinks, FileStatus* status);
    int fd_ = -1;
    bool withoutLinks_ = false;
    std::string passedFolder_;
};

// The absolute path of path with every link resolved ("" when it cannot be).
std::string real_path(const std::string& path);
// The status of the entry that path names, links followed: 0, or the Windows
// number of the failure.
uint32_t path_status(const std::string& path, FileStatus* status);
// Whether the entry that path names is itself a symbolic link (its last
// component is not followed): 0 and *link, or the Windows number of the
// failure.
uint32_t link_status(const std::string& path, bool* link);
// 0, or the Windows number of the failure.
uint32_t remove_file(const std::string& path);
// Renames from to to, replacing a file of that name. 0, or the Windows number.
uint32_t rename_file(const std::string& from, const std::string& to);
// Whether path exists and this process has the access that mode asks for: 0
// existence only, or the sum of 4 read, 2 write and 1 execute.
bool file_accessible(const std::string& path, int mode);

// Writes bytes to "<path>.XXXXXX" beside path (locked while it is written,
// with path's permission bits, or new_mode for a new file), syncs it, renames
// it over path and syncs the folder. 0, or the Windows number of the failure
// (the temporary file is then removed and path is untouched). The one way the
// configuration, the registry and the service records are rewritten.
uint32_t replace_file(const std::string& path, const std::string& bytes, unsigned new_mode = 0644);

// Removes the temporary files of replace_file for path ("<path>." followed by
// six letters or digits) that no live rewrite holds. Answers how many it
// removed.
size_t remove_abandoned_rewrites(const std::string& path);

// One entry of a folder listing (links are not followed).
struct FolderEntry {
    std::string name;
    bool regular = false;   // a regular file
    bool directory = false; // a folder (not a link to one)
    int64_t modified = 0;   // last modification, seconds since the epoch
    uint64_t size = 0;      // bytes of a regular file
};
// The entries of folder, "." and ".." left out, in no particular order. false
// when the folder cannot be read.
bool list_folder(const std::string& folder, std::vector<FolderEntry>* entries);
// Whether name matches the wildcard mask ('*', '?', [...]); a leading '.' of
// name is matched only by a '.' of mask.
bool name_matches(const std::string& mask, const std::string& name);

// Creates path as a new file (mode 0600, closed on exec; an existing file is
// never opened or truncated) and opens it as a binary stdio stream for writing.
// Null on failure, with the C library's error number in *error and *exists set
// when the name was taken already.
std::FILE* create_new_file(const std::string& path, int* error, bool* exists);

// Whether path names a regular file that this process may execute.
bool is_executable_file(const std::string& path);

// A descriptor of a file opened by open_shared_file; kNoFile when there is none.
constexpr int kNoFile = -1;

// Opens the regular file at path for reading and writing, leaving other opens of
// it free to read and write as well. With create_always the file is made when
// missing and emptied when present (mode 0600 for a new one); otherwise it must
// exist. A link at path is never followed, and anything but a regular file is
// refused (5). 0 and *fd, or the Windows number of the failure (2 when missing)
// with *fd set to kNoFile.
uint32_t open_shared_file(const std::string& path, bool create_always, int* fd);
// Writes the file's data through to its storage: 0 or the Windows number.
uint32_t sync_shared_file(int fd);
// Closes a descriptor of open_shared_file: 0 or the Windows number.
uint32_t close_shared_file(int fd);

} // namespace platform
