// Files that other processes, or the next start, read while they may be
// rewritten: a rewrite goes to a temporary file beside the target and is
// renamed over it, so a reader finds the old content or the new one, never a
// part of either. A process killed during a rewrite leaves its temporary file
// behind; remove_abandoned_rewrites takes such files away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Writes bytes to "<path>.XXXXXX" beside path (locked while it is written,
// with path's permission bits, or 0644 for a new file), syncs it, renames it
// over path and syncs the folder. 0, or the Windows number of the failure (the
// temporary file is then removed and path is untouched).
uint32_t replace_file(const std::string& path, const std::string& bytes);

// Removes the temporary files of replace_file for path ("<path>." followed by
// six letters or digits) that no live rewrite holds. Answers how many it
// removed.
size_t remove_abandoned_rewrites(const std::string& path);

// Whether path names a regular file that this process may execute.
bool is_executable_file(const std::string& path);

} // namespace platform
