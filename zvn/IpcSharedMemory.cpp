/*
 * Maps a named region of shared memory and copies bytes in and out of it within the asked size. A
 * successful open sets view as its last step, write and read refuse to work while view is null,
 * and close clears view before it lets the mapping go. The backing file is separate: openFile
 * opens it by the creator flag that open stored, and flush and close act on it. The copies take no
 * lock, so the processes that share a region have to order their accesses by other means.
 */
#include "zvn/IpcSharedMemory.h"

#include "platform/errors.h"
#include "platform/named_object.h"

#include <cstdio>
#include <cstring>
#include <string>

IpcSharedMemory::IpcSharedMemory() {
    name[0] = '\0';
}

IpcSharedMemory::~IpcSharedMemory() {
    if (view || mapping || file != platform::kNoFile) {
        ExecutionInfo info;
        close(&info);
    }
}

namespace {
bool validName(const char* name) {
    if (!name)
        return false;
    // The scan stops after 241 characters, enough to tell a name that is too long from one of 240
    // without running through the whole string.
    const size_t length = strnlen(name, IpcSharedMemory::kMaxNameLength + 1);
    return length >= 1 && length <= static_cast<size_t>(IpcSharedMemory::kMaxNameLength);
}

// A name that may stand in a file name of the working folder: no separator, no
// "..", no control character.
bool validFileName(const char* name) {
    if (!validName(name) || std::strstr(name, ".."))
        return false;
    for (const char* p = name; *p; ++p) {
        // The conversion keeps bytes from 0x80 up out of the control range; as negative signed
        // characters they would count as less than 0x20.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

// The name as a report may show it: at most 240 characters, control characters
// as '?'.
std::string printableName(const char* name) {
    std::string out;
    if (!name)
        return out;
    for (const char* p = name; *p && out.size() < IpcSharedMemory::kMaxNameLength; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : *p);
    }
    return out;
}
} // namespace

bool IpcSharedMemory::open(ExecutionInfo* info, bool create, bool fileBacked_, const char* name_,
                           uint64_t size_) {
    if (!validName(name_)) {
        info->add(false, ZVN_HERE, 2, 78001, nullptr, 0,
                  "the shared memory name must have at least 1 character and no more than %d",
                  kMaxNameLength);
        return false;
    }
    // The prefix takes 10 characters, so 240 of name and the terminator make 251 of 254 bytes. The
    // name, flags and size are stored before the region exists and stay set when a later step
    // fails.
    std::snprintf(name, sizeof name, "Global\\SM_%s", name_);
    fileBacked = fileBacked_;
    creator = create;
    size = size_;
    const unsigned long long asked = size_;
    if (size_ == 0 || size_ > kMaxRegionSize) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(platform::kErrInvalidParameter), nullptr, 0,
                  create ? "Could not create file mapping object '%s', size: %llu"
                         : "Could not map view of file for shared memory '%s', size: %llu",
                  name, asked);
        close(info);
        return false;
    }
    uint32_t r = 0;
    if (create) {
        r = platform::SharedRegion::create(name, static_cast<size_t>(size_), mapping);
        if (r == platform::kErrAlreadyExists) {
            info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                      "The file mapping object '%s' already exists", name);
            // Drops whatever mapping the failed call left, so that after a failure at this point
            // the object holds neither a region nor a file.
            close(info);
            return false;
        }
        if (r != 0) {
            info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                      "Could not create file mapping object '%s', size: %llu", name, asked);
            close(info);
            return false;
        }
    } else {
        r = platform::SharedRegion::open(name, 0, mapping);
        if (r != 0) {
            info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                      "Could not open file mapping object '%s'", name);
            close(info);
            return false;
        }
        // A view of the asked size must not pass the region's end.
        if (mapping->size() < size_) {
            info->add(false, ZVN_HERE, 2, static_cast<int>(platform::kErrInvalidParameter), nullptr,
                      0, "Could not map view of file for shared memory '%s', size: %llu", name,
                      asked);
            close(info);
            return false;
        }
    }
    // The size member stays the asked one even when the opened region is larger, so write and read
    // are bounded by what was asked.
    view = mapping->data();
    return true;
}

bool IpcSharedMemory::close(ExecutionInfo* info) {
    view = nullptr;
    mapping.reset();
    if (file == platform::kNoFile)
        return true;
    const uint32_t r = platform::close_shared_file(file);
    // Forgotten even when the close failed, so that a descriptor the system may hand out again is
    // not closed twice.
    file = platform::kNoFile;
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "Error on close file");
        return false;
    }
    return true;
}

bool IpcSharedMemory::write(ExecutionInfo* info, const void* source, uint64_t offset,
                            uint64_t length) {
    if (!view) {
        info->add(false, ZVN_HERE, 3, 78003, nullptr, 0,
                  "write error, the shared memory is closed");
        return false;
    }
    // Comparing with size - length avoids the sum, which could wrap for a huge offset, and the
    // first test keeps the subtraction from wrapping. With size 100 and length 10, offset 90
    // passes and 95 is refused.
    if (length > size || offset > size - length) {
        info->add(false, ZVN_HERE, 3, 78004, nullptr, 0,
                  "write error, the sum of the offset plus length is greater than the reserved "
                  "area");
        return false;
    }
    if (length > 0)
        std::memcpy(static_cast<char*>(view) + offset, source, static_cast<size_t>(length));
    return true;
}

bool IpcSharedMemory::read(ExecutionInfo* info, void* destination, uint64_t offset,
                           uint64_t length) {
    if (!view) {
        info->add(false, ZVN_HERE, 3, 78005, nullptr, 0, "read error, the shared memory is closed");
        return false;
    }
    if (length > size || offset > size - length) {
        info->add(false, ZVN_HERE, 3, 78006, nullptr, 0,
                  "read error, the sum of the offset plus length is greater than the reserved "
                  "area");
        return false;
    }
    // A read of zero bytes skips the copy, so destination may be null then and offset may equal
    // size.
    if (length > 0)
        std::memcpy(destination, static_cast<const char*>(view) + offset,
                    static_cast<size_t>(length));
    return true;
}

bool IpcSharedMemory::flush(ExecutionInfo* info, uint64_t offset, uint64_t size_) {
    // The range is only checked: the sync below takes no range and covers the file as a whole.
    if (size_ > size || offset > size - size_) {
        info->add(false, ZVN_HERE, 3, 78007, nullptr, 0, "offset plus size is out of bounds");
        return false;
    }
    if (file == platform::kNoFile)
        return true;
    const uint32_t r = platform::sync_shared_file(file);
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0,
                  "Could not flush file buffers");
        return false;
    }
    return true;
}

bool IpcSharedMemory::exists(const char* name) {
    if (!validName(name))
        return false;
    char full[254];
    std::snprintf(full, sizeof full, "Global\\SM_%s", name);
    return platform::named_object_exists(full);
}

bool IpcSharedMemory::openFile(ExecutionInfo* info, const char* name_) {
    // Done before the name is checked, so a refused name leaves no file open either.
    if (file != platform::kNoFile) {
        platform::close_shared_file(file);
        file = platform::kNoFile;
    }
    if (!validFileName(name_)) {
        const std::string shown = "SM_" + printableName(name_) + ".file";
        info->add(false, ZVN_HERE, 2, static_cast<int>(platform::kErrInvalidName), nullptr, 0,
                  "Could not open file '%s'", shown.c_str());
        return false;
    }
    const std::string path = std::string("SM_") + name_ + ".file";
    // The creator flag comes from the last open() of the region and is false before the first, so
    // open() has to run before a file can be made anew.
    const uint32_t r = platform::open_shared_file(path, creator, &file);
    if (r != 0) {
        info->add(false, ZVN_HERE, 2, static_cast<int>(r), nullptr, 0, "Could not open file '%s'",
                  path.c_str());
        return false;
    }
    return true;
}
