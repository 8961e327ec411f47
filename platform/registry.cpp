/*
 * Keeps registry keys as directories and their values as small text files, so the state lives on
 * disk and a RegKey is just a path, not an open descriptor. Callers start from reg_local_machine,
 * then open or create a key below it and pass that key to the set and query functions. Opening,
 * creating and deleting share walk, which turns a key path into a directory one component at a
 * time. Lookups go through find_entry, which ignores ASCII case and gives back the spelling on
 * disk. A key can vanish after it was opened, so value access checks the directory again.
 */
#include "platform/registry.h"

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/state_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* kValueSuffix = ".value";
constexpr uint32_t kRegInvalidHandle = 6;

char fold(char c) {
    // Only ASCII letters are folded, whatever the locale; other bytes must match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// File name of a key component or value name: '%', '/' and a leading '.' escaped.
std::string escape(const std::string& s) {
    return escape_file_name(s);
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir whose name equals `file` without regard to case; empty when none.
std::string find_entry(const std::string& dir, const std::string& file, bool want_dir) {
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened looks the same to the caller as one without a match.
    if (!d)
        return "";
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        // The kind must match too, so a subkey whose name ends in .value is not taken for a value
        // file.
        if (same_name(n, file) && is_dir(dir + "/" + n) == want_dir) {
            found = n;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Sets out only on success. An empty subkey yields the parent's own path, without a look at the
// disk. When creating fails partway, the components already made stay.
uint32_t walk(const RegKey& parent, const std::string& subkey, bool create, RegKey* out) {
    if (!parent.valid())
        return kRegInvalidHandle;
    std::string dir = parent.dir;
    for (const auto& part : split_path(subkey)) {
        std::string file = escape(part);
        // The limit applies to the escaped name, which can be longer than the name the caller
        // gave.
        if (file.size() > 255)
            return kErrBadPathname;
        std::string entry = find_entry(dir, file, true);
        if (entry.empty()) {
            if (!create)
                return kErrFileNotFound;
            // EEXIST is accepted because another process may have made the key since find_entry
            // looked.
            if (::mkdir((dir + "/" + file).c_str(), 0700) != 0 && errno != EEXIST)
                return to_windows_error(errno, ErrorSite::KernelObject);
            entry = file;
        }
        dir += "/" + entry;
    }
    out->dir = dir;
    return 0;
}

uint32_t write_value(const RegKey& key, const std::string& name, const std::string& content) {
    if (!key.valid() || !is_dir(key.dir))
        return kRegInvalidHandle;
    std::string file = escape(name.empty() ? "@" : name) + kValueSuffix;
    std::string entry = find_entry(key.dir, file, false);
    // Reusing the entry found makes a write to "count" replace Count.value instead of adding a
    // second file that differs only in case.
    std::string path = key.dir + "/" + (entry.empty() ? file : entry);
    return replace_file(path, content, 0600);
}

} // namespace

RegKey reg_local_machine() {
    const std::string state = state_root();
    if (state.empty())
        return RegKey{}; // a refused root: no registry
    std::string root = state + "/registry";
    // The test is on the registry folder alone, so a standard key deleted later is not put back.
    if (!is_dir(root)) {
        // A new registry holds what every machine has.
        make_dirs(root +
                      "/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/services/eventlog/Application",
                  0700);
    }
    return RegKey{root + "/HKEY_LOCAL_MACHINE"};
}

uint32_t reg_open_key(const RegKey& parent, const std::string& subkey, RegKey* out) {
    return walk(parent, subkey, false, out);
}

uint32_t reg_create_key(const RegKey& parent, const std::string& subkey, RegKey* out) {
    return walk(parent, subkey, true, out);
}

uint32_t reg_delete_key(const RegKey& parent, const std::string& subkey) {
    RegKey key;
    // An empty path would make walk return the parent itself, and the parent would be deleted.
    if (split_path(subkey).empty())
        return kErrAccessDenied;
    uint32_t r = walk(parent, subkey, false, &key);
    if (r != 0)
        return r;
    DIR* d = ::opendir(key.dir.c_str());
    if (!d)
        return to_windows_error(errno, ErrorSite::KernelObject);
    std::vector<std::string> files;
    bool has_subkeys = false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (is_dir(key.dir + "/" + n))
            has_subkeys = true;
        else
            files.push_back(n);
    }
    ::closedir(d);
    // This is decided after the full listing and before the first unlink, so a refused delete
    // leaves the values in place.
    if (has_subkeys)
        return kErrAccessDenied;
    for (const auto& f : files)
        ::unlink((key.dir + "/" + f).c_str());
    // The unlink results are not looked at; a file that stayed makes rmdir fail, and that error is
    // reported.
    if (::rmdir(key.dir.c_str()) != 0)
        return to_windows_error(errno, ErrorSite::KernelObject);
    return 0;
}

uint32_t reg_set_dword(const RegKey& key, const std::string& name, uint32_t value) {
    return write_value(key, name, "REG_DWORD:" + std::to_string(value));
}

uint32_t reg_set_string(const RegKey& key, const std::string& name, const std::string& value) {
    return write_value(key, name, "REG_SZ:" + value);
}

uint32_t reg_query_value(const RegKey& key, const std::string& name, RegValue* out) {
    if (!key.valid() || !is_dir(key.dir))
        return kErrFileNotFound;
    std::string file = escape(name.empty() ? "@" : name) + kValueSuffix;
    std::string entry = find_entry(key.dir, file, false);
    if (entry.empty())
        return kErrFileNotFound;
    std::string content;
    if (!read_whole_file(key.dir + "/" + entry, &content))
        return to_windows_error(errno, ErrorSite::KernelObject);
    if (content.rfind("REG_DWORD:", 0) == 0) {
        out->type = RegType::Dword;
        // Parsing starts after the 10 characters of the prefix: REG_DWORD:31 gives 31.
        out->dword = static_cast<uint32_t>(std::strtoul(content.c_str() + 10, nullptr, 10));
    } else if (content.rfind("REG_SZ:", 0) == 0) {
        out->type = RegType::String;
        out->text = content.substr(7);
    } else {
        // Content with neither prefix still returns 0, so callers must check type before using
        // dword or text, which keep their earlier contents here.
        out->type = RegType::None;
    }
    return 0;
}

} // namespace platform
