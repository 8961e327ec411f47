// The record of an installed service, the folder <state root>/scm/<name>/: its
// files, their formats, and the locks that tell whether a service process or
// a start runs.
#include "platform/internal/service_manager.h"

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace platform::scm {

// Keeps each service's record as small text files and tells from file locks whether a service
// process runs. Configuration is stored as key=value lines and status as one line of eight
// numbers, and each format function has a parser that reads its output back. Removal depends on
// both parts: settle_deleted looks for the marker file and removes the record only once the
// service's lock is free.
uint32_t file_error(int err) {
    return to_windows_error(err, ErrorSite::KernelObject);
}

// The name becomes a folder name, so separators and control characters are refused. Refusing a
// leading dot rules out "." and ".." and keeps names apart from the ".removed-" folders of
// remove_record.
bool valid_service_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool read_file(const std::string& path, std::string& text) {
    return read_whole_file(path, &text, kMaxRecordFile) == 0;
}

bool write_file_atomic(const std::string& path, const std::string& text, uint32_t& error) {
    error = replace_file(path, text, 0600);
    return error == 0;
}

namespace {

// Keeps a value on one line, since parse_config reads line by line. Backslashes are doubled so
// that C:\new is stored as C:\\new; stored as it is, its \n would read back as a line break.
std::string escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += value[i];
        }
    }
    return out;
}

} // namespace

std::string format_config(const ServiceConfig& c) {
    return "type=" + std::to_string(c.service_type) + "\nstart=" + std::to_string(c.start_type) +
           "\nerror=" + std::to_string(c.error_control) + "\nbinary=" + escape(c.binary_path) +
           "\ndisplay=" + escape(c.display_name) + "\ndescription=" + escape(c.description) + "\n";
}

bool parse_config(const std::string& text, ServiceConfig& c) {
    std::istringstream in(text);
    std::string line;
    bool has_binary = false;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so binary=/opt/a=b gives the value /opt/a=b.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "type")
            c.service_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "start")
            c.start_type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "error")
            c.error_control = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "binary")
            c.binary_path = unescape(value), has_binary = true;
        else if (key == "display")
            c.display_name = unescape(value);
        else if (key == "description")
            c.description = unescape(value);
    }
    // Only the binary path is required; a field whose line is absent keeps what the caller had in
    // c.
    return has_binary;
}

bool read_config(const std::string& record, ServiceConfig& c) {
    std::string text;
    return read_file(config_path(record), text) && parse_config(text, c);
}

std::string format_status(const ServiceStatus& s, uint32_t pid) {
    // Eight numbers of at most 10 digits, each with a separator, take 88 characters, so the line
    // is never cut.
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%u %u %u %u %u %u %u %u\n", s.service_type, s.current_state,
                  s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
                  s.check_point, s.wait_hint, pid);
    return buf;
}

bool parse_status(const std::string& text, ServiceStatus& s, uint32_t* pid) {
    unsigned v[8];
    // A line with fewer than eight numbers is refused before s is touched.
    if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) != 8)
        return false;
    s = ServiceStatus{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    if (pid)
        *pid = v[7];
    return true;
}

std::string config_path(const std::string& record) {
    return record + "/config";
}
std::string status_path(const std::string& record) {
    return record + "/status";
}
std::string lock_path(const std::string& record) {
    return record + "/lock";
}
std::string start_lock_path(const std::string& record) {
    return record + "/start.lock";
}
std::string token_path(const std::string& record) {
    return record + "/token";
}
std::string deleted_path(const std::string& record) {
    return record + "/deleted";
}

int open_lock_file(const std::string& path, uint32_t& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    error = fd < 0 ? file_error(errno) : 0;
    return fd;
}

// The lock belongs to the open file description, not to the process, so closing another descriptor
// of the same file, as lock_held does, doesn't release it. Without wait, a lock held elsewhere
// gives false at once.
bool take_lock(int fd, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool lock_held(const std::string& path) {
    // Opened without O_CREAT: asking leaves no file behind, and a missing lock file counts as not
    // held.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Only asks: the kernel sets l_type to F_UNLCK when nothing conflicts. Taking the lock as a
    // test could make a service process that starts at that moment fail its own take_lock.
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool service_process_runs(const std::string& record) {
    return lock_held(lock_path(record));
}

void remove_record(const std::string& record) {
    size_t slash = record.find_last_of('/');
    // Renaming first frees the service's name in one step, before the files go one by one. For
    // example /s/scm/foo becomes /s/scm/.removed-412-98765, where process id and clock keep the
    // names distinct.
    std::string aside = record.substr(0, slash + 1) + ".removed-" + std::to_string(::getpid()) +
                        "-" + std::to_string(monotonic_ns());
    if (::rename(record.c_str(), aside.c_str()) != 0)
        return;
    std::vector<FolderEntry> entries;
    if (list_folder(aside, &entries))
        for (const FolderEntry& e : entries)
            ::unlink((aside + "/" + e.name).c_str());
    ::rmdir(aside.c_str());
}

// True means marked for deletion but still running. False covers both an unmarked record and one
// removed just now, so a caller must still check that the record exists.
bool settle_deleted(const std::string& record) {
    if (!file_exists(deleted_path(record)))
        return false;
    if (service_process_runs(record))
        return true;
    remove_record(record);
    return false;
}

std::string random_token() {
    unsigned char bytes[16] = {};
    random_bytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f gives "3f", and 16 bytes give 32 characters.
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

} // namespace platform::scm
