// The folder under which both programs keep the state that they share with each
// other and with later runs: named kernel objects, the event log and the
// registry entries of the event-log source.
//
// It is $VANTREL_ORVASK_ROOT when that is set; otherwise /var/lib/vantrel_orvask
// when that folder can be created and written, else ${TMPDIR:-/tmp}/vantrel_orvask-<uid>.
// The variable is read at every call, so a test that sets it before its first
// use of the layer gets a root of its own, and the processes it starts inherit it.
#pragma once

#include <string>

namespace platform {

// The root folder, created when missing (without a trailing '/').
std::string state_root();

// root + "/" + sub, created when missing (with its parents).
std::string state_dir(const std::string& sub);

// mkdir -p with the given mode for the folders it creates; true when the folder exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);

// Reads a whole file, opened close-on-exec; false (errno set) on failure.
bool read_whole_file(const std::string& path, std::string* out);

} // namespace platform
