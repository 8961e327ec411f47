// Files that other processes, or the next start, read while they may be
// rewritten: a rewrite goes to a temporary file beside the target and is
// renamed over it, so a reader finds the old content or the new one, never a
// part of either. A process killed during a rewrite leaves its temporary file
// behind; remove_abandoned_rewrites takes such files away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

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
    bool regular = false; // a regular file
    int64_t modified = 0; // last modification, seconds since the epoch
};
// The entries of folder, "." and ".." left out, in no particular order. false
// when the folder cannot be read.
bool list_folder(const std::string& folder, std::vector<FolderEntry>* entries);
// Whether name matches the wildcard mask ('*', '?', [...]); a leading '.' of
// name is matched only by a '.' of mask.
bool name_matches(const std::string& mask, const std::string& name);

// Creates path as a new file (mode 0644, closed on exec; an existing file is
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
