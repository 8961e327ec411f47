// The registry, as far as the programs use it: the keys and values of the
// event-log source. A directory tree under <state root>/registry/ mirrors the
// key path (HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/...), one file per
// value holding "REG_DWORD:31" or "REG_SZ:<text>". Key and value names are
// matched without regard to ASCII case and keep the spelling they were created
// with. A new registry root already holds the standard key
// SYSTEM\CurrentControlSet\services\eventlog\Application, as every Windows
// machine does. Results are Windows numbers: 0, 2 for a missing key or value.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kErrBadPathname = 161;

// An open key: the folder that stands for it.
struct RegKey {
    std::string dir;
    bool valid() const { return !dir.empty(); }
};

// HKEY_LOCAL_MACHINE of the current state root.
RegKey reg_local_machine();

// subkey: components separated by '\' (empty components are skipped).
uint32_t reg_open_key(const RegKey& parent, const std::string& subkey, RegKey* out);
// Opens the key, creating the missing components.
uint32_t reg_create_key(const RegKey& parent, const std::string& subkey, RegKey* out);
// Deletes a key that has no subkeys (5 when it has some), with its values.
uint32_t reg_delete_key(const RegKey& parent, const std::string& subkey);

uint32_t reg_set_dword(const RegKey& key, const std::string& name, uint32_t value);
uint32_t reg_set_string(const RegKey& key, const std::string& name, const std::string& value);

enum class RegType { None, Dword, String };
struct RegValue {
    RegType type = RegType::None;
    uint32_t dword = 0;
    std::string text;
};
uint32_t reg_query_value(const RegKey& key, const std::string& name, RegValue* out);

} // namespace platform
