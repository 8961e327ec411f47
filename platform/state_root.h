// The folder under which both programs keep the state that they share with each
// other and with later runs: named kernel objects, the event log and the
// registry entries of the event-log source.
//
// It is $VANTREL_ORVASK_ROOT when that is set; otherwise /var/lib/vantrel_orvask
// when that folder is this user's or can be made, else ${TMPDIR:-/tmp}/vantrel_orvask-<uid>.
// The variable is read at every call, so a test that sets it before its first
// use of the layer gets a root of its own, and the processes it starts inherit it.
//
// The root is created mode 0700. Another user may have made it first (under
// /tmp anybody can): an existing root that is not the effective user's, that
// group or others can write, or that is a symbolic link is refused, with a
// clear error on standard error and in syslog, and nothing is read from it or
// written into it. Another user could also put a folder of theirs in its place
// after it was examined: a root is refused as well when a folder that leads to
// it (as named, and with links resolved) belongs to a user other than the
// super-user and this one, or can be written by other users without the sticky
// bit that keeps them from renaming what is not theirs (as in /tmp).
#pragma once

#include <string>

namespace platform {

// The root folder, created when missing (without a trailing '/'); "" when it
// is refused.
std::string state_root();

// root + "/" + sub, created when missing (with its parents, mode 0700); "" when
// the root is refused or the folder cannot be made.
std::string state_dir(const std::string& sub);

// mkdir -p with the given mode for the folders it creates; true when the folder exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);

// Makes path a folder that only this process's user can use: created mode 0700
// when missing (with its missing parents, mode 0755, when make_parents is
// set); an existing one must be a folder, not a symbolic link, of the
// effective user, that neither group nor others can write, and is then made
// mode 0700. "" when the folder is fit, else why it is not (a phrase for an
// error report).
std::string make_private_dir(const std::string& path, bool make_parents = false);

// Reads a whole file, opened close-on-exec; false (errno set) on failure.
bool read_whole_file(const std::string& path, std::string* out);

} // namespace platform
