// Pooled I/O records. Every socket operation of the engine travels as a
// Message_s taken from the program's one Message_Pool_t. Records are reused and
// never freed while their pool lives; messages and handles refer to each other by
// 64-bit ids, never by pointer.
#pragma once

#include "platform/files.h"
#include "platform/striped_count.h"
#include "platform/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Context_Manager_t;
class Message_Pool_t;
template <class> struct Free_Records_t;
struct Handle_s;

enum Message_Type_e : int32_t {
    MESSAGE_NONE = 0,
    ACCEPT = 1,
    CONNECT = 2,
    READ = 3,
    WRITE = 4,
    HTTP_PAGE_REQUEST = 5, // built by the HTTP layer for the application
};

// The name that the trace log prints for a type ("NULL" for unknown values).
const char* zvn_message_type_name(int32_t type);

enum Message_State_e : int32_t {
    MESSAGE_FREE = 0,    // in the pool, not in use
    MESSAGE_POSTED = 1,  // taken; its operation is being set up or is outstanding
    MESSAGE_HANDLED = 2, // a completion callback has claimed it
};

// The IoResult of a message whose handle had vanished by the time it was processed.
constexpr int32_t ZVN_IO_HANDLE_VANISHED = -4;

// Recursive lock of one message: the thread that holds it may enter it again;
// an unlock by a thread that does not hold it is ignored. Every operation takes
// and gives back its message's lock several times, nearly always without
// meeting anybody, which costs one atomic operation each way.
class CS__LockSem_t {
public:
    CS__LockSem_t() = default;
    CS__LockSem_t(const CS__LockSem_t&) = delete;
    CS__LockSem_t& operator=(const CS__LockSem_t&) = delete;

    void lock() { lock_.lock(); }
    bool tryLock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }

private:
    platform::RecursiveLock lock_;
};

// Buffers up to this size are data blocks of this size from the message pool's
// block pool (a stand-alone message allocates its own); larger ones are heap
// blocks of size + 1.
constexpr uint64_t ZVN_MESSAGE_BLOCK_SIZE = 20480;

// What a CONNECT or an ACCEPT carries besides its data buffer; cleared when the
// message is released.
struct Message_Connection_s {
    // CONNECT: the host name or numeric IPv4 address (TCP), or the server's name
    // (local IPC).
    std::string target;
    // CONNECT over TCP: the port.
    int32_t port = 0;
    // CONNECT over local IPC: the data area's size and whether it is file-backed.
    uint64_t areaSize = 0;
    bool fileBacked = false;
    // ACCEPT over TCP: the listening handle that the connection arrived on.
    Handle_s* listening = nullptr;

    void clear();
};

// A WRITE that sends a range of an open file instead of its buffer's bytes
// (the buffer stays empty); cleared when the message is released. The message
// keeps the file open until then, whatever its sender does with it meanwhile.
struct Message_File_Range_s {
    std::shared_ptr<const platform::File> file; // null: the WRITE sends its buffer
    uint64_t offset = 0;
    uint64_t length = 0;

    void clear();
};

struct Message_s {
    Message_s();
    virtual ~Message_s();
    Message_s(const Message_s&) = delete;
    Message_s& operator=(const Message_s&) = delete;

    // Claims a free message for id with a buffer of size: false when its lock is
    // busy or it is not free.
    bool post(uint64_t size, uint64_t id);
    // Posted becomes handled (waiting for the lock): true. Any other state: false.
    bool markHandled();
    // Gives a message that is not free back (waiting for the lock).
    void release();
    // Copies the result to the message's handle and advances the handle's state;
    // false (and the message released) when the owner does not run or the handle
    // is gone.
    bool updateHandle();

    // Sizes up to 20480 use a data block of the pool, larger ones a heap block of
    // size + 1; 0 changes nothing.
    void setBuffer(uint64_t size);
    // Gives the data block back (or deletes the heap block); buffer null and
    // size 0. Nothing while the size is 0.
    void freeBuffer();
    // For an operation that waits before it moves any byte (a read waiting for
    // its socket to become readable): gives the block back but keeps the size,
    // so that a waiting message holds no data block; attachBlock takes one
    // again for that size. Nothing without a block.
    void detachBlock();
    // Gives a message whose block was detached a buffer of its size again (its
    // contents undefined), under the message's lock: false when the message is
    // free (released meanwhile) or has no size.
    bool attachBlock();
    // Whether the buffer is a data block (the sizes up to 20480).
    bool holdsBlock() const { return block_ != nullptr && buffer_ == block_; }

    Message_State_e state() const { return state_.load(std::memory_order_acquire); }
    char* buffer() const { return buffer_; }
    int32_t ioResult() const { return ioResult_; }
    uint64_t bytesTransferred() const { return bytesTransferred_; }
    // The message's handle, through its owner (null without an owner).
    Handle_s* handle() const;

    void lock() { lock_.lock(); }
    bool tryLock() { return lock_.tryLock(); }
    void unlock() { lock_.unlock(); }

    std::atomic<uint64_t> messageId_{0};
    Context_Manager_t* owner_ = nullptr;
    uint64_t handleId_ = 0;
    int32_t ioResult_ = 0; // 0, a Windows/WinSock error, or -4 when the handle had vanished
    uint64_t bytesTransferred_ = 0;
    char* buffer_ = nullptr;
    uint64_t bufferSize_ = 0;
    Message_Type_e type_ = MESSAGE_NONE;
    Message_Connection_s connection_; // CONNECT and ACCEPT only
    Message_File_Range_s fileRange_;  // WRITE only
    std::atomic<Message_State_e> state_{MESSAGE_FREE};
    CS__LockSem_t lock_;

private:
    friend class Message_Pool_t;
    template <class> friend struct Free_Records_t;
    // The pool the message belongs to (null for a stand-alone message); release
    // hands a message that became free back to its pool's free list.
    Message_Pool_t* pool_ = nullptr;
    // On the pool's free list (under the pool's record lock).
    bool listed_ = false;
    // The data block this message holds (buffer_ points to it), or null.
    char* block_ = nullptr;
    // Bytes allocated for the heap block in buffer_ (0: no heap block).
    uint64_t heapCapacity_ = 0;
    // A heap block kept from an earlier use, so that steady large writes do not
    // allocate (and fault in) a fresh block for every message. Bounded in size
    // per message and in total over the process.
    char* spare_ = nullptr;
    uint64_t spareCapacity_ = 0;
    void dropHeapBlock();
    // Gives the data block back to the pool (deletes it without a pool).
    void dropBlock();
};

class Message_Pool_t {
public:
    Message_Pool_t();
    virtual ~Message_Pool_t();
    Message_Pool_t(const Message_Pool_t&) = delete;
    Message_Pool_t& operator=(const Message_Pool_t&) = delete;

    // A message in state posted, with the next id and a buffer of size, and LOCKED:
    // the caller sets it up, starts its operation and only then unlocks it.
    Message_s* get(uint64_t size);
    // One close pass: waits up to 9 s for messages in use, then releases them.
    // True when none was left in use.
    bool tryCloseAll();
    void closeAll();
    bool start();

    void getInfo(std::string& out);
    size_t count();
    // Data blocks that messages hold now, and blocks kept on the free lists for
    // the next messages.
    size_t blocksInUse() const { return static_cast<size_t>(blocksInUse_.count()); }
    size_t blocksKept() const;
    Message_s* find(uint64_t id);
    Message_s* findPosted(uint64_t id);

private:
    friend struct Message_s;

    uint64_t nextId();
    size_t countInUse();
    // Takes a message from the free list for id (posted and locked); null when
    // the list holds none that can be taken now. Caller holds the shared lock.
    Message_s* takeFree(uint64_t size, uint64_t id);
    // Puts a message that has just become free on the free list.
    void recycle(Message_s* m);

    std::vector<Message_s*> messages_;
    platform::RwLock lock_;
    std::atomic<uint64_t> idCounter_{0};
    // Free lists, spread over shards so that threads taking and giving back
    // messages rarely meet on one lock. A thread lists the messages it frees on
    // its own shard's free list and takes from it first. Each shard's lock is a
    // leaf lock: nothing else is locked while holding it except by try-lock,
    // and never two shards' locks at once.
    static constexpr size_t kShards = 16;
    struct alignas(64) Shard_s {
        std::mutex lock;
        std::vector<Message_s*> free;
        // Length of the free list, read without the lock to skip empty shards.
        std::atomic<size_t> freeCount{0};
    };
    static size_t threadShard();
    Shard_s shards_[kShards];

    // Data blocks (ZVN_MESSAGE_BLOCK_SIZE bytes) for the buffers of messages,
    // taken when a message gets its buffer and given back when it lets go of
    // it. A thread gives blocks back to its own shard and takes from it first;
    // each shard keeps at most kBlocksKeptPerShard and frees the rest. Each
    // shard's lock is a leaf lock.
    char* takeBlock();
    void giveBlock(char* block);
    static constexpr size_t kBlocksKeptPerShard = 32;
    struct alignas(64) Block_Shard_s {
        std::mutex lock;
        std::vector<char*> free;
        std::atomic<size_t> freeCount{0};
    };
    Block_Shard_s blockShards_[kShards];
    // Blocks taken and given back, counted per thread so that no count is
    // written by every thread.
    platform::StripedCount blocksInUse_;
};
