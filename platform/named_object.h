// Named kernel objects: mutexes, semaphores and shared-memory regions that
// processes find by name, with the lifetime and ownership rules of the Windows
// objects the library was designed on.
//
// One store serves every kind. A name maps to a file under <state root>/ipc/:
// "Global\X" to ipc/global/X, "Local\X" and a plain "X" to ipc/local/X ('%', '/',
// '\' and a leading '.' are escaped; a name whose file name would pass 255
// bytes is refused with 206, never cut). An empty name makes an unnamed object
// that only its own handle reaches.
//
// - An object exists exactly while some handle to it is open in some process:
//   every handle holds an open-file-description read lock on the file, the last
//   close removes the file, and a file that nobody locks any more (its last
//   holder died) is stale: the next create or open of its name reclaims it,
//   and a process's first use of the store sweeps every stale file.
// - create on an existing name gives a handle to that object and 183 (no
//   ownership for a mutex); open of a missing name gives 2; a name taken by
//   another kind gives 6.
// - A mutex is owned through a handle (an open-file-description write lock
//   taken through it). Waiting again through the owning handle succeeds and is
//   counted; release works from any thread and needs as many calls. When the
//   owning handle is closed, or its process ends, without releasing, the next
//   waiter acquires the mutex as abandoned: a proper release marks the object
//   before it unlocks, and the mark's absence means abandonment.
// - A semaphore is a counting semaphore with a maximum in the object's shared
//   mapping.
// - create, open and close are serialised per store (a lock on ipc/), so an
//   object is never seen half initialised.
//
// Every wait takes a timeout in milliseconds on the monotonic clock: 0 tries,
// kInfinite waits for ever. Results and errors are Windows numbers.
#pragma once

#include "platform/errors.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

enum class ObjectKind : uint32_t { Mutex = 1, Semaphore = 2, SharedMemory = 3 };

// Wait results, in the numbering of the library's lock interface.
enum class ObjectWait { Acquired = 0, TimedOut = 1, Abandoned = 2, Failed = 3 };

// kErrInvalidHandle (6, errors.h): the name belongs to another kind of object.
constexpr uint32_t kErrInvalidName = 123;  // empty name after the namespace prefix
constexpr uint32_t kErrTooManyPosts = 298; // a release would pass the maximum

// The longest file name of an object (after escaping).
constexpr size_t kMaxObjectFileName = 255;

namespace detail {
struct ObjectHeader;
struct Mapping;
} // namespace detail

class NamedObject {
public:
    virtual ~NamedObject();
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    const std::string& name() const { return name_; } // as given; empty when unnamed

    // Closes the handle (CloseHandle): 0, or the Windows number of the failure;
    // the handle is gone either way. The destructor closes a handle still open.
    uint32_t close();
    ObjectKind kind() const { return kind_; }

    // Takes the object without waiting (for wait_any): Acquired, Abandoned,
    // TimedOut (not available) or Failed (*error set).
    virtual ObjectWait try_take(uint32_t* error) = 0;

protected:
    NamedObject() = default;
    friend struct ObjectOpener;
    friend struct WaitAnyAccess;

    // Opens or creates the file of `name` and maps it. See the .cpp.
    static uint32_t attach(NamedObject& obj, const std::string& name, ObjectKind kind, bool create,
                           size_t data_size, const void* init_arg);
    virtual void initialise(const void* init_arg) = 0; // fills a new object's header
    virtual void before_close() {} // under the store lock, before the file closes

    std::atomic<uint32_t>* wait_word() const;

    std::string name_;
    std::string path_;
    ObjectKind kind_ = ObjectKind::Mutex;
    int fd_ = -1;
    detail::Mapping* map_ = nullptr;
    detail::ObjectHeader* hdr_ = nullptr;
};

class NamedMutex : public NamedObject {
public:
    // 0: a new mutex, owned through this handle when initial_owner; 183: the name
    // exists, *out refers to that mutex without owning it; anything else: no handle.
    static uint32_t create(const std::string& name, bool initial_owner,
                           std::unique_ptr<NamedMutex>& out);
    // 0, or 2 when no such mutex exists (6 when the name is another kind of object).
    static uint32_t open(const std::string& name, std::unique_ptr<NamedMutex>& out);

    // Acquired, Abandoned (now owned), TimedOut, or Failed with *error.
    ObjectWait wait(uint32_t timeout_ms, uint32_t* error = nullptr);
    // One release of this handle's ownership: 0, or 288 when this handle does not own it.
    uint32_t release();
    bool owned() const;

    ObjectWait try_take(uint32_t* error) override;
    ~NamedMutex() override;

private:
    NamedMutex() = default;
    void initialise(const void* init_arg) override;
    void before_close() override;

    mutable std::mutex m_;
    uint32_t count_ = 0; // ownership depth of this handle
};

class NamedSemaphore : public NamedObject {
public:
    // 0: a new semaphore; 183: the name exists (its count and maximum stay);
    // 87 when initial is negative or passes maximum, or maximum is not positive.
    static uint32_t create(const std::string& name, long initial, long maximum,
                           std::unique_ptr<NamedSemaphore>& out);
    static uint32_t open(const std::string& name, std::unique_ptr<NamedSemaphore>& out);

    ObjectWait wait(uint32_t timeout_ms, uint32_t* error = nullptr);
    // Waits until the count is above 0 without taking anything: true when it
    // is, false when timeout_ms passed first.
    bool wait_posted(uint32_t timeout_ms);
    // Adds count: 0, or 298 (nothing changes) when the count would pass the maximum.
    // Only a waiter that sleeps costs the release a system call.
    uint32_t release(long count = 1, long* previous = nullptr);
    long count() const;
    long maximum() const;

    ObjectWait try_take(uint32_t* error) override;
    ~NamedSemaphore() override;

private:
    NamedSemaphore() = default;
    void initialise(const void* init_arg) override;
};

// A named shared-memory region of a fixed size, zero-filled when created.
class SharedRegion : public NamedObject {
public:
    // 0: a new region of `size` bytes; 183: the name exists (its own size stays).
    static uint32_t create(const std::string& name, size_t size,
                           std::unique_ptr<SharedRegion>& out);
    static uint32_t open(const std::string& name, std::unique_ptr<SharedRegion>& out);
    // The same, refusing with 87 a region smaller than `expected` bytes, so that
    // a caller never uses a view of the size it asked for past the region's end.
    static uint32_t open(const std::string& name, size_t expected,
                         std::unique_ptr<SharedRegion>& out);

    void* data() const;
    size_t size() const;

    ObjectWait try_take(uint32_t* error) override { return ObjectWait::Acquired; }
    ~SharedRegion() override;

private:
    SharedRegion() = default;
    void initialise(const void* init_arg) override {}
};

// Whether an object of that name exists (any kind). Reclaims a stale one.
bool named_object_exists(const std::string& name);

// Removes the file of every object that no live process holds any more (its
// holders all died without closing it). A process sweeps its store by itself
// at its first create, open or existence probe; answers how many it removed.
size_t sweep_stale_named_objects();

// The file that stands for `name`: 0 and *path, or 123/206 for a refused name.
uint32_t named_object_path(const std::string& name, std::string* path);

// Shared regions keep their files on a memory file system when one is at hand,
// so that their pages are never written back to a disk: in the store itself
// when it lies on one, else under a folder of the store's own in /dev/shm. The
// folders "global" and "local" there follow the store's rules (the same store
// lock, presence locks, sweep and reclaim); empty ones are removed.
uint32_t shared_region_path(const std::string& name, std::string* path);
std::string shared_region_dir();

// Waits until one of the objects can be taken (WaitForMultipleObjects, any one):
// index of the object taken first in list order among those available, and its
// result (Acquired or Abandoned); index -1 with TimedOut or Failed otherwise.
struct WaitAnyResult {
    int index;
    ObjectWait result;
    uint32_t error;
};
WaitAnyResult wait_any(std::initializer_list<NamedObject*> objects, uint32_t timeout_ms);
// The result as WaitForMultipleObjects gives it: the index (WAIT_OBJECT_0 + i),
// 0x80 + the index when abandoned, 258 when timed out, 0xFFFFFFFF when failed.
uint32_t wait_any_code(const WaitAnyResult& r);

namespace test {
// The next close of any object reports this error (after closing for real).
void fail_next_close(uint32_t error);
} // namespace test

} // namespace platform
