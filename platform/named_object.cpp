#include "platform/named_object.h"

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/os.h"
#include "platform/state_root.h"
#include "platform/sync.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <new>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <linux/magic.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace detail {

constexpr uint32_t kMagic = 0x564F4F42; // "VOOB"

// The first bytes of every object file. Shared between processes: only
// lock-free atomics and fields written once before the object is visible.
struct ObjectHeader {
    alignas(std::atomic_ref<uint32_t>::required_alignment)
        uint32_t magic; // set and read through atomic_ref
    uint32_t kind;
    uint64_t data_size;
    // Mutex: bumped by every release and abandoning close (the futex word of waiters).
    std::atomic<uint32_t> mutex_seq;
    // Mutex: 1 while owned, 0 after a proper release (or never owned).
    std::atomic<uint32_t> mutex_owned;
    // Semaphore: the count (the futex word of waiters), its maximum and the sleepers.
    std::atomic<uint32_t> sem_count;
    std::atomic<uint32_t> sem_waiters;
    uint32_t sem_max;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t kDataOffset = 4096;
static_assert(sizeof(ObjectHeader) <= kDataOffset);

// One mapping per file and process, shared by every handle to it, so that all
// handles of a process see the shared words at one address.
struct Mapping {
    dev_t dev;
    ino_t ino;
    void* base;
    size_t size;
    int refs;
};

} // namespace detail

using detail::Mapping;
using detail::ObjectHeader;

namespace {

// Lock bytes of an object file.
constexpr off_t kPresenceByte = 0; // read-locked by every handle
constexpr off_t kOwnerByte = 1;    // write-locked by a mutex's owning handle

// Bounds of one sleep while a mutex is held by someone else: the owner's
// process may end without a wake-up, which only a new look at the lock
// notices. The first looks come soon; each sleep is twice the one before, up
// to the longest, so that a wait that lasts (an agent waits for its run mutex
// as long as it runs) wakes four times a second instead of twenty, and still
// notices an owner that died within a quarter of a second.
constexpr uint64_t kAbandonPollFirstNs = 50ull * 1000 * 1000;
constexpr uint64_t kAbandonPollLongestNs = 250ull * 1000 * 1000;

// The next sleep while a mutex is held by someone else.
uint64_t next_abandon_poll(uint64_t poll) {
    return std::min(poll * 2, kAbandonPollLongestNs);
}

std::mutex g_maps_mutex;
// The error that the next close reports (tests of the callers' reports).
std::atomic<uint32_t> g_fail_next_close{0};
std::map<std::pair<dev_t, ino_t>, Mapping*>& maps() {
    static auto* m = new std::map<std::pair<dev_t, ino_t>, Mapping*>;
    return *m;
}

uint32_t last_error() {
    return to_windows_error(errno, ErrorSite::KernelObject);
}

// Open-file-description locks: held per open file, released when it is closed
// (or the process ends), and in conflict between two opens of one process.
int ofd_lock(int fd, short type, off_t byte, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int r;
    do {
        r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool lock_busy(int err) {
    return err == EAGAIN || err == EACCES;
}

void futex_wake(std::atomic<uint32_t>* word, int n) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, n, nullptr, nullptr, 0);
}

// Sleeps while *word == expected, at most timeout_ns (UINT64_MAX: no limit).
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeout_ns) {
    struct timespec ts;
    struct timespec* pts = nullptr;
    if (timeout_ns != UINT64_MAX) {
        ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000ull);
        ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000ull);
        pts = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, pts, nullptr, 0);
}

// Deadline arithmetic for a timeout in milliseconds.
struct Deadline {
    explicit Deadline(uint32_t timeout_ms)
        : infinite(timeout_ms == kInfinite),
          at(infinite ? 0 : monotonic_ns() + uint64_t(timeout_ms) * 1000000ull) {}
    // Nanoseconds left (UINT64_MAX when infinite); 0 when passed.
    uint64_t left() const {
        if (infinite)
            return UINT64_MAX;
        uint64_t now = monotonic_ns();
        return now >= at ? 0 : at - now;
    }
    bool infinite;
    uint64_t at;
};

Mapping* map_file(int fd, size_t size, uint32_t* error) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = last_error();
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_maps_mutex);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = maps().find(key);
    if (it != maps().end()) {
        ++it->second->refs;
        return it->second;
    }
    // A mapping keeps its open file description alive, and with it every lock
    // taken through it: map through a description of its own, which never locks.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int map_fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (map_fd < 0) {
        *error = last_error();
        return nullptr;
    }
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
    ::close(map_fd);
    if (base == MAP_FAILED) {
        *error = last_error();
        return nullptr;
    }
    auto* m = new Mapping{st.st_dev, st.st_ino, base, size, 1};
    maps()[key] = m;
    return m;
}

void unmap(Mapping* m) {
    std::lock_guard<std::mutex> g(g_maps_mutex);
    if (--m->refs > 0)
        return;
    maps().erase(std::make_pair(m->dev, m->ino));
    ::munmap(m->base, m->size);
    delete m;
}

// The store's lock: an exclusive flock on the ipc folder, held for a create,
// an open or a close.
class StoreLock {
public:
    StoreLock() {
        fd_ = ::open(state_dir("ipc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the flock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

// A back-slash is escaped as well: it separates a name's namespace.
std::string escape_name(const std::string& s) {
    return escape_file_name(s, "\\");
}

// A name's namespace folder and file name.
uint32_t split_name(const std::string& name, std::string* ns, std::string* file) {
    std::string rest = name;
    *ns = "local";
    if (rest.rfind("Global\\", 0) == 0) {
        *ns = "global";
        rest = rest.substr(7);
    } else if (rest.rfind("Local\\", 0) == 0) {
        rest = rest.substr(6);
    }
    if (rest.empty())
        return kErrInvalidName;
    *file = escape_name(rest);
    if (file->size() > kMaxObjectFileName)
        return kErrFilenameExcedRange;
    return 0;
}

bool on_memory_fs(const std::string& dir) {
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0)
        return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// The folder that holds the region files of the store rooted at `ipc`: the
// store itself when it lies on a memory file system, else a folder of its own
// under /dev/shm (named after the store, so two roots never share it) when that
// is a writable memory file system, else the store. A region's pages are then
// never written back to a disk.
std::string region_root_for(const std::string& ipc) {
    if (on_memory_fs(ipc))
        return ipc;
    const char* shm = "/dev/shm";
    if (!on_memory_fs(shm) || ::access(shm, W_OK | X_OK) != 0)
        return ipc;
    uint64_t h = 1469598103934665603ull; // FNV-1a of the store's path
    for (unsigned char c : ipc) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, "/vantrel_orvask-%u-%016llx",
                  static_cast<unsigned>(::getuid()), static_cast<unsigned long long>(h));
    return std::string(shm) + tail;
}

std::string region_root() {
    static std::mutex m;
    static auto* cache = new std::map<std::string, std::string>;
    const std::string ipc = state_dir("ipc");
    if (ipc.empty())
        return std::string(); // a refused state root
    std::lock_guard<std::mutex> g(m);
    auto it = cache->find(ipc);
    if (it == cache->end())
        it = cache->emplace(ipc, region_root_for(ipc)).first;
    return it->second;
}

bool regions_apart() {
    return region_root() != state_dir("ipc");
}

// Removes the region folders when they are empty (under the store lock); a
// region's create makes them again.
void prune_region_dirs() {
    const std::string root = region_root();
    if (root.empty() || !regions_apart())
        return;
    ::rmdir((root + "/global").c_str());
    ::rmdir((root + "/local").c_str());
    ::rmdir(root.c_str());
}

// Removes the file when no handle holds it (called under the store lock).
// True when it was stale (and is gone).
bool reclaim_if_stale(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    bool stale = ofd_lock(fd, F_WRLCK, kPresenceByte, false) == 0;
    if (stale)
        ::unlink(path.c_str());
    ::close(fd);
    return stale;
}

// Removes every object file of the store that no handle holds any more.
size_t sweep_store() {
    StoreLock lock;
    size_t removed = 0;
    std::vector<std::string> dirs;
    for (const char* ns : {"global", "local"}) {
        dirs.push_back(state_dir(std::string("ipc/") + ns));
        if (!region_root().empty() && regions_apart())
            dirs.push_back(region_root() + "/" + ns);
    }
    for (const std::string& dir : dirs) {
        if (dir.empty())
            continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        std::vector<std::string> files;
        while (dirent* e = ::readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(path);
        }
        ::closedir(d);
        for (const std::string& path : files) {
            // reclaim_if_stale also answers true for a file that went meanwhile.
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && reclaim_if_stale(path))
                ++removed;
        }
    }
    prune_region_dirs();
    return removed;
}

// The first use of a store in this process sweeps it: the files of objects
// whose holders all died (a crash, a kill) never pile up, whatever their names.
// Called before the caller takes the store lock.
void sweep_store_once() {
    static std::mutex swept_mutex;
    static auto* swept = new std::set<std::string>;
    const std::string root = state_root();
    {
        std::lock_guard<std::mutex> g(swept_mutex);
        if (!swept->insert(root).second)
            return;
    }
    sweep_store();
}

} // namespace

size_t sweep_stale_named_objects() {
    return sweep_store();
}

uint32_t named_object_path(const std::string& name, std::string* path) {
    std::string ns, file;
    uint32_t err = split_name(name, &ns, &file);
    if (err)
        return err;
    const std::string dir = state_dir("ipc/" + ns);
    if (dir.empty())
        return kErrAccessDenied; // a refused state root
    *path = dir + "/" + file;
    return 0;
}

uint32_t shared_region_path(const std::string& name, std::string* path) {
    std::string ns, file;
    uint32_t err = split_name(name, &ns, &file);
    if (err)
        return err;
    const std::string root = region_root();
    if (root.empty())
        return kErrAccessDenied; // a refused state root
    *path = root + "/" + ns + "/" + file;
    return 0;
}

std::string shared_region_dir() {
    return region_root();
}

bool named_object_exists(const std::string& name) {
    std::string path, region;
    if (named_object_path(name, &path) != 0 || shared_region_path(name, &region) != 0)
        return false;
    sweep_store_once();
    StoreLock lock;
    const bool exists = !reclaim_if_stale(path) || (region != path && !reclaim_if_stale(region));
    prune_region_dirs();
    return exists;
}

NamedObject::~NamedObject() = default;

std::atomic<uint32_t>* NamedObject::wait_word() const {
    if (!hdr_)
        return nullptr;
    return kind_ == ObjectKind::Semaphore ? &hdr_->sem_count : &hdr_->mutex_seq;
}

struct ObjectOpener {
    // Gives obj the mapped file fd and a new header, which the subclass
    // initialises; the magic comes last, so a joining handle never takes a
    // header that is still being filled.
    static void install_new(NamedObject& obj, int fd, Mapping* m, const std::string& path,
                            size_t data_size, const void* init_arg) {
        obj.fd_ = fd;
        obj.map_ = m;
        obj.path_ = path;
        obj.hdr_ = new (m->base) ObjectHeader{};
        obj.hdr_->kind = static_cast<uint32_t>(obj.kind_);
        obj.hdr_->data_size = data_size;
        obj.initialise(init_arg);
        std::atomic_ref<uint32_t>(obj.hdr_->magic).store(detail::kMagic, std::memory_order_release);
    }

    // An unnamed object: a private memory file that only this handle reaches.
    static uint32_t attach_unnamed(NamedObject& obj, size_t data_size, const void* init_arg) {
        const size_t total = detail::kDataOffset + data_size;
        uint32_t error = 0;
        int fd = ::memfd_create("vo_unnamed", MFD_CLOEXEC);
        if (fd < 0)
            return last_error();
        if (::ftruncate(fd, static_cast<off_t>(total)) != 0 ||
            ofd_lock(fd, F_RDLCK, kPresenceByte, false) != 0) {
            error = last_error();
            ::close(fd);
            return error;
        }
        Mapping* m = map_file(fd, total, &error);
        if (!m) {
            ::close(fd);
            return error;
        }
        install_new(obj, fd, m, std::string(), data_size, init_arg);
        return 0;
    }

    // A file that nobody held (new, or stale and taken over), locked
    // exclusively through fd: starts the object from zero, then downgrades to
    // the shared presence lock that every handle holds.
    static uint32_t take_over(NamedObject& obj, int fd, const std::string& path, size_t data_size,
                              const void* init_arg) {
        const size_t total = detail::kDataOffset + data_size;
        uint32_t error = 0;
        Mapping* m = nullptr;
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0)
            error = last_error();
        else
            m = map_file(fd, total, &error);
        if (!m) {
            ::unlink(path.c_str());
            ::close(fd);
            return error;
        }
        install_new(obj, fd, m, path, data_size, init_arg);
        ofd_lock(fd, F_RDLCK, kPresenceByte, false);
        return 0;
    }

    // Joins an object that somebody holds: maps the whole file, checks its
    // header and takes the presence lock.
    static uint32_t join(NamedObject& obj, int fd, const std::string& path) {
        uint32_t error = 0;
        struct stat st;
        if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < detail::kDataOffset) {
            ::close(fd);
            return kErrInvalidHandle;
        }
        Mapping* m = map_file(fd, static_cast<size_t>(st.st_size), &error);
        if (!m) {
            ::close(fd);
            return error;
        }
        auto* hdr = static_cast<ObjectHeader*>(m->base);
        // The header's size must be covered by the file: a region never maps past its end.
        if (std::atomic_ref<uint32_t>(hdr->magic).load(std::memory_order_acquire) !=
                detail::kMagic ||
            hdr->kind != static_cast<uint32_t>(obj.kind_) ||
            hdr->data_size > m->size - detail::kDataOffset) {
            unmap(m);
            ::close(fd);
            return kErrInvalidHandle;
        }
        if (ofd_lock(fd, F_RDLCK, kPresenceByte, false) != 0) {
            error = last_error();
            unmap(m);
            ::close(fd);
            return error;
        }
        obj.fd_ = fd;
        obj.map_ = m;
        obj.path_ = path;
        obj.hdr_ = hdr;
        return 0;
    }

    // Closes the handle of obj under the store lock and removes the file when
    // it was the last handle.
    // 0, or the Windows number of the failure (the handle is gone either way).
    static uint32_t close(NamedObject& obj) {
        if (obj.fd_ < 0)
            return 0;
        uint32_t error = 0;
        if (obj.path_.empty()) {
            obj.before_close();
            if (::close(obj.fd_) != 0)
                error = last_error();
        } else {
            StoreLock lock;
            obj.before_close();
            if (::close(obj.fd_) != 0)
                error = last_error();
            reclaim_if_stale(obj.path_);
            if (obj.kind_ == ObjectKind::SharedMemory)
                prune_region_dirs();
        }
        obj.fd_ = -1;
        // Wake waiters once the locks are gone (they look at the lock again).
        if (obj.hdr_ && obj.kind_ == ObjectKind::Mutex)
            futex_wake(&obj.hdr_->mutex_seq, INT_MAX);
        if (obj.map_)
            unmap(obj.map_);
        obj.map_ = nullptr;
        obj.hdr_ = nullptr;
        const uint32_t injected = g_fail_next_close.exchange(0);
        return injected != 0 ? injected : error;
    }
};

uint32_t NamedObject::close() {
    return ObjectOpener::close(*this);
}

// Creates (create true) or opens the object's file, maps it and takes the
// presence lock. A new object (or a stale file taken over) is initialised by
// the subclass. Returns 0, 183 (existing object on create) or an error.
uint32_t NamedObject::attach(NamedObject& obj, const std::string& name, ObjectKind kind,
                             bool create, size_t data_size, const void* init_arg) {
    obj.name_ = name;
    obj.kind_ = kind;
    if (name.empty())
        return ObjectOpener::attach_unnamed(obj, data_size, init_arg);

    std::string path;
    const bool region = kind == ObjectKind::SharedMemory;
    uint32_t error = region ? shared_region_path(name, &path) : named_object_path(name, &path);
    if (error != 0)
        return error;
    sweep_store_once();
    StoreLock lock;
    if (region) {
        // Under /dev/shm, where every user may make folders, only folders of
        // this user's own that nobody else can write hold its regions (made
        // for an open as well; the prune below takes them away again).
        const std::string dir = path.substr(0, path.rfind('/'));
        if (!make_private_dir(dir.substr(0, dir.rfind('/'))).empty() ||
            !make_private_dir(dir).empty())
            return kErrAccessDenied;
    }
    // Leaves no empty region folder behind when this attach fails.
    struct Prune {
        bool region;
        ~Prune() {
            if (region)
                prune_region_dirs();
        }
    } prune{region};
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return last_error();

    const bool nobody_holds_it = ofd_lock(fd, F_WRLCK, kPresenceByte, false) == 0;
    if (nobody_holds_it && !create) {
        // A file that nobody holds: its last holder died. Reclaim it.
        ::unlink(path.c_str());
        ::close(fd);
        return kErrFileNotFound;
    }
    if (nobody_holds_it)
        return ObjectOpener::take_over(obj, fd, path, data_size, init_arg);
    error = ObjectOpener::join(obj, fd, path);
    if (error != 0)
        return error;
    return create ? kErrAlreadyExists : 0;
}

// ---- mutex ----------------------------------------------------------------

uint32_t NamedMutex::create(const std::string& name, bool initial_owner,
                            std::unique_ptr<NamedMutex>& out) {
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    uint32_t r = attach(*m, name, ObjectKind::Mutex, true, 0, &initial_owner);
    if (r != 0 && r != kErrAlreadyExists)
        return r;
    out = std::move(m);
    return r;
}

uint32_t NamedMutex::open(const std::string& name, std::unique_ptr<NamedMutex>& out) {
    if (name.empty())
        return kErrInvalidName;
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    uint32_t r = attach(*m, name, ObjectKind::Mutex, false, 0, nullptr);
    if (r != 0)
        return r;
    out = std::move(m);
    return 0;
}

void NamedMutex::initialise(const void* init_arg) {
    bool owner = init_arg && *static_cast<const bool*>(init_arg);
    hdr_->mutex_seq.store(0);
    hdr_->mutex_owned.store(0);
    if (owner && ofd_lock(fd_, F_WRLCK, kOwnerByte, false) == 0) {
        hdr_->mutex_owned.store(1);
        count_ = 1;
    }
}

ObjectWait NamedMutex::try_take(uint32_t* error) {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) {
        if (error)
            *error = kErrInvalidHandle;
        return ObjectWait::Failed;
    }
    if (count_ > 0) {
        ++count_;
        return ObjectWait::Acquired;
    }
    if (ofd_lock(fd_, F_WRLCK, kOwnerByte, false) != 0) {
        if (lock_busy(errno))
            return ObjectWait::TimedOut;
        if (error)
            *error = last_error();
        return ObjectWait::Failed;
    }
    count_ = 1;
    uint32_t was_owned = hdr_->mutex_owned.exchange(1);
    return was_owned ? ObjectWait::Abandoned : ObjectWait::Acquired;
}

ObjectWait NamedMutex::wait(uint32_t timeout_ms, uint32_t* error) {
    Deadline deadline(timeout_ms);
    uint64_t poll = kAbandonPollFirstNs;
    while (true) {
        uint32_t seq = hdr_ ? hdr_->mutex_seq.load() : 0;
        ObjectWait r = try_take(error);
        if (r != ObjectWait::TimedOut)
            return r;
        uint64_t left = deadline.left();
        if (left == 0)
            return ObjectWait::TimedOut;
        futex_wait(&hdr_->mutex_seq, seq, std::min(left, poll));
        poll = next_abandon_poll(poll);
    }
}

uint32_t NamedMutex::release() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (count_ == 0 || fd_ < 0)
            return kErrNotOwner;
        if (--count_ > 0)
            return 0;
        // The mark of a proper release comes before the unlock.
        hdr_->mutex_owned.store(0);
        hdr_->mutex_seq.fetch_add(1);
        ofd_lock(fd_, F_UNLCK, kOwnerByte, false);
    }
    futex_wake(&hdr_->mutex_seq, INT_MAX);
    return 0;
}

bool NamedMutex::owned() const {
    std::lock_guard<std::mutex> g(m_);
    return count_ > 0;
}

void NamedMutex::before_close() {
    std::lock_guard<std::mutex> g(m_);
    if (count_ > 0) {
        // Closed while owned: the lock goes with the file and the object stays
        // marked owned, so the next waiter gets it as abandoned.
        count_ = 0;
        hdr_->mutex_seq.fetch_add(1);
    }
}

NamedMutex::~NamedMutex() {
    ObjectOpener::close(*this);
}

// ---- semaphore ------------------------------------------------------------

namespace {
struct SemInit {
    long initial;
    long maximum;
};
} // namespace

uint32_t NamedSemaphore::create(const std::string& name, long initial, long maximum,
                                std::unique_ptr<NamedSemaphore>& out) {
    if (maximum <= 0 || maximum > 0x7FFFFFFFL || initial < 0 || initial > maximum)
        return kErrInvalidParameter;
    std::unique_ptr<NamedSemaphore> s(new NamedSemaphore);
    SemInit init{initial, maximum};
    uint32_t r = attach(*s, name, ObjectKind::Semaphore, true, 0, &init);
    if (r != 0 && r != kErrAlreadyExists)
        return r;
    out = std::move(s);
    return r;
}

uint32_t NamedSemaphore::open(const std::string& name, std::unique_ptr<NamedSemaphore>& out) {
    if (name.empty())
        return kErrInvalidName;
    std::unique_ptr<NamedSemaphore> s(new NamedSemaphore);
    uint32_t r = attach(*s, name, ObjectKind::Semaphore, false, 0, nullptr);
    if (r != 0)
        return r;
    out = std::move(s);
    return 0;
}

void NamedSemaphore::initialise(const void* init_arg) {
    auto* init = static_cast<const SemInit*>(init_arg);
    hdr_->sem_max = static_cast<uint32_t>(init->maximum);
    hdr_->sem_waiters.store(0);
    hdr_->sem_count.store(static_cast<uint32_t>(init->initial));
}

ObjectWait NamedSemaphore::try_take(uint32_t* error) {
    uint32_t c = hdr_->sem_count.load();
    while (c > 0) {
        if (hdr_->sem_count.compare_exchange_weak(c, c - 1))
            return ObjectWait::Acquired;
    }
    return ObjectWait::TimedOut;
}

ObjectWait NamedSemaphore::wait(uint32_t timeout_ms, uint32_t* error) {
    Deadline deadline(timeout_ms);
    while (true) {
        if (try_take(error) == ObjectWait::Acquired)
            return ObjectWait::Acquired;
        uint64_t left = deadline.left();
        if (left == 0)
            return ObjectWait::TimedOut;
        hdr_->sem_waiters.fetch_add(1);
        futex_wait(&hdr_->sem_count, 0, left);
        hdr_->sem_waiters.fetch_sub(1);
    }
}

bool NamedSemaphore::wait_posted(uint32_t timeout_ms) {
    Deadline deadline(timeout_ms);
    while (hdr_->sem_count.load() == 0) {
        uint64_t left = deadline.left();
        if (left == 0)
            return false;
        // Counted as a sleeper first, so that a release after the look at the
        // count wakes this wait.
        hdr_->sem_waiters.fetch_add(1);
        futex_wait(&hdr_->sem_count, 0, left);
        hdr_->sem_waiters.fetch_sub(1);
    }
    return true;
}

uint32_t NamedSemaphore::release(long count, long* previous) {
    if (count <= 0)
        return kErrInvalidParameter;
    uint32_t c = hdr_->sem_count.load();
    while (true) {
        if (static_cast<uint64_t>(c) + static_cast<uint64_t>(count) > hdr_->sem_max)
            return kErrTooManyPosts;
        if (hdr_->sem_count.compare_exchange_weak(c, c + static_cast<uint32_t>(count)))
            break;
    }
    if (previous)
        *previous = static_cast<long>(c);
    if (hdr_->sem_waiters.load() > 0)
        futex_wake(&hdr_->sem_count, count > INT_MAX ? INT_MAX : static_cast<int>(count));
    return 0;
}

long NamedSemaphore::count() const {
    return static_cast<long>(hdr_->sem_count.load());
}
long NamedSemaphore::maximum() const {
    return static_cast<long>(hdr_->sem_max);
}

NamedSemaphore::~NamedSemaphore() {
    ObjectOpener::close(*this);
}

// ---- shared region --------------------------------------------------------

uint32_t SharedRegion::create(const std::string& name, size_t size,
                              std::unique_ptr<SharedRegion>& out) {
    if (size == 0)
        return kErrInvalidParameter;
    std::unique_ptr<SharedRegion> r(new SharedRegion);
    uint32_t e = attach(*r, name, ObjectKind::SharedMemory, true, size, nullptr);
    if (e != 0 && e != kErrAlreadyExists)
        return e;
    out = std::move(r);
    return e;
}

uint32_t SharedRegion::open(const std::string& name, std::unique_ptr<SharedRegion>& out) {
    return open(name, 0, out);
}

uint32_t SharedRegion::open(const std::string& name, size_t expected,
                            std::unique_ptr<SharedRegion>& out) {
    if (name.empty())
        return kErrInvalidName;
    std::unique_ptr<SharedRegion> r(new SharedRegion);
    uint32_t e = attach(*r, name, ObjectKind::SharedMemory, false, 0, nullptr);
    if (e != 0)
        return e;
    if (r->size() < expected)
        return kErrInvalidParameter; // a view of the asked size would pass its end
    out = std::move(r);
    return 0;
}

void* SharedRegion::data() const {
    return static_cast<char*>(map_->base) + detail::kDataOffset;
}
size_t SharedRegion::size() const {
    return static_cast<size_t>(hdr_->data_size);
}

SharedRegion::~SharedRegion() {
    ObjectOpener::close(*this);
}

// ---- waiting for one of several -------------------------------------------

struct WaitAnyAccess {
    static std::atomic<uint32_t>* word(NamedObject* o) { return o->wait_word(); }
    static bool is_semaphore(NamedObject* o) { return o->kind() == ObjectKind::Semaphore; }
    static ObjectHeader* header(NamedObject* o) { return o->hdr_; }
};

uint32_t wait_any_code(const WaitAnyResult& r) {
    switch (r.result) {
    case ObjectWait::Acquired:
        return static_cast<uint32_t>(r.index);
    case ObjectWait::Abandoned:
        return 0x80u + static_cast<uint32_t>(r.index);
    case ObjectWait::TimedOut:
        return kErrWaitTimeout;
    case ObjectWait::Failed:
        break;
    }
    return 0xFFFFFFFFu;
}

WaitAnyResult wait_any(std::initializer_list<NamedObject*> objects, uint32_t timeout_ms) {
    std::vector<NamedObject*> list(objects);
    Deadline deadline(timeout_ms);
    uint64_t poll = kAbandonPollFirstNs;
    std::vector<uint32_t> seen(list.size());
    while (true) {
        bool any_mutex = false;
        for (size_t i = 0; i < list.size(); ++i) {
            auto* w = WaitAnyAccess::word(list[i]);
            seen[i] = w ? w->load() : 0;
            any_mutex = any_mutex || list[i]->kind() == ObjectKind::Mutex;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            uint32_t error = 0;
            ObjectWait r = list[i]->try_take(&error);
            if (r == ObjectWait::Acquired || r == ObjectWait::Abandoned)
                return {static_cast<int>(i), r, 0};
            if (r == ObjectWait::Failed)
                return {-1, r, error};
        }
        uint64_t left = deadline.left();
        if (left == 0 || list.empty())
            return {-1, ObjectWait::TimedOut, kErrWaitTimeout};
        uint64_t nap = any_mutex ? std::min(left, poll) : left;
        if (any_mutex)
            poll = next_abandon_poll(poll);

        for (NamedObject* o : list)
            if (WaitAnyAccess::is_semaphore(o))
                WaitAnyAccess::header(o)->sem_waiters.fetch_add(1);
#ifdef SYS_futex_waitv
        std::vector<struct futex_waitv> waits(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            std::memset(&waits[i], 0, sizeof waits[i]);
            waits[i].val = seen[i];
            waits[i].uaddr = reinterpret_cast<uintptr_t>(WaitAnyAccess::word(list[i]));
            waits[i].flags = FUTEX_32;
        }
        struct timespec ts;
        struct timespec* pts = nullptr;
        if (nap != UINT64_MAX) {
            uint64_t at = monotonic_ns() + nap;
            ts.tv_sec = static_cast<time_t>(at / 1000000000ull);
            ts.tv_nsec = static_cast<long>(at % 1000000000ull);
            pts = &ts;
        }
        long r = ::syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(waits.size()), 0,
                           pts, CLOCK_MONOTONIC);
        if (r < 0 && errno == ENOSYS)
            futex_wait(WaitAnyAccess::word(list[0]), seen[0], std::min<uint64_t>(nap, 10000000ull));
#else
        futex_wait(WaitAnyAccess::word(list[0]), seen[0], std::min<uint64_t>(nap, 10000000ull));
#endif
        for (NamedObject* o : list)
            if (WaitAnyAccess::is_semaphore(o))
                WaitAnyAccess::header(o)->sem_waiters.fetch_sub(1);
    }
}

namespace test {
void fail_next_close(uint32_t error) {
    g_fail_next_close.store(error);
}
} // namespace test

} // namespace platform
