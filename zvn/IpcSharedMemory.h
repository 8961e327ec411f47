// One named shared-memory region of a fixed size ("Global\SM_" + name), mapped
// whole into the process, with bounds-checked copies in and out. The region's
// memory lives in the named-object store (platform/named_object.h), on a memory
// file system when the machine has one. A backing file "SM_<name>.file" in the
// working folder may be opened beside it (openFile); the region never lives in
// it.
#pragma once

#include "zvn/ExecutionInfo.h"

#include "platform/files.h"

#include <cstdint>
#include <memory>

namespace platform {
class SharedRegion;
}

class IpcSharedMemory {
public:
    static constexpr int kMaxNameLength = 240;
    // Regions are mapped whole; larger ones are refused rather than cut.
    static constexpr uint64_t kMaxRegionSize = 0xFFFFFFFFull;

    IpcSharedMemory();
    virtual ~IpcSharedMemory();
    IpcSharedMemory(const IpcSharedMemory&) = delete;
    IpcSharedMemory& operator=(const IpcSharedMemory&) = delete;

    // Creates (create true) or opens the region of size bytes. An open refuses a
    // region smaller than size.
    bool open(ExecutionInfo* info, bool create, bool fileBacked, const char* name, uint64_t size);
    bool close(ExecutionInfo* info);
    // Copies length bytes to or from view + offset; refused past the region's end.
    virtual bool write(ExecutionInfo* info, const void* source, uint64_t offset, uint64_t length);
    virtual bool read(ExecutionInfo* info, void* destination, uint64_t offset, uint64_t length);
    // The region is memory shared by every process that maps it: nothing of it
    // to flush. Without a backing file true; with one, the file's data are
    // written through to its storage.
    bool flush(ExecutionInfo* info, uint64_t offset, uint64_t size);
    // Whether a region "Global\SM_" + name exists (name of 1 to 240 characters).
    static bool exists(const char* name);
    // Opens the backing file "SM_<name>.file" in the working folder for reading
    // and writing: made anew (emptied when present) by the creator, opened
    // existing otherwise. The name may come from a peer: 1 to 240 characters,
    // no path separator, no "..", no control character. A file already held is
    // closed first. False with "Could not open file '%s'" (conCode 2, the
    // system's number) on any failure.
    bool openFile(ExecutionInfo* info, const char* name);

    bool isOpen() const { return view != nullptr; }
    bool hasFile() const { return file != platform::kNoFile; }
    uint64_t regionSize() const { return size; }

    char name[254];
    void* view = nullptr;
    bool creator = false;
    bool fileBacked = false;
    uint64_t size = 0;
    int file = platform::kNoFile; // descriptor of the backing file

private:
    std::unique_ptr<platform::SharedRegion> mapping;
};
