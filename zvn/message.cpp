#include "zvn/message.h"

#include "zvn/ExecutionInfo.h"
#include "zvn/IpcLock.h"
#include "zvn/context_manager.h"
#include "zvn/free_records.h"
#include "zvn/handle.h"
#include "zvn/race_points.h"
#include "zvn/zvn_defs.h"

#include "platform/os.h"
#include "platform/thread_store.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

const char* zvn_message_type_name(int32_t type) {
    switch (type) {
    case ACCEPT:
        return "Accept from";
    case CONNECT:
        return "Connect to";
    case READ:
        return "Read from";
    case WRITE:
        return "Write to";
    case HTTP_PAGE_REQUEST:
        return "HTTP_PAGE_REQUEST";
    default:
        return "NULL";
    }
}

namespace {

// Heap blocks that messages keep for their next use: at most this large each,
// and this much over the process.
constexpr uint64_t kKeptBlockMax = 512 * 1024 + 1;
constexpr uint64_t kKeptBudget = 64ull * 1024 * 1024;
// The budget taken: blocks kept, and the allowances of the threads.
std::atomic<uint64_t> keptBytes{0};

// Takes bytes of the budget: false when they are not left.
bool takeBudget(uint64_t bytes) {
    uint64_t now = keptBytes.load(std::memory_order_relaxed);
    while (now + bytes <= kKeptBudget)
        if (keptBytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed))
            return true;
    return false;
}

// Each thread takes the budget in pieces and spends its allowance first, so
// that a read that waits for its socket (its block kept, then taken back)
// does not write the count that every thread shares; what a thread's
// allowance grows beyond two pieces goes back to it, and the whole allowance
// when the thread ends (records released after that, at the process's end,
// count on the shared count directly).
constexpr uint64_t kBudgetPiece = 1024 * 1024;
struct Allowance_s {
    uint64_t bytes = 0;
    bool ended = false;
    ~Allowance_s() {
        keptBytes.fetch_sub(bytes, std::memory_order_relaxed);
        bytes = 0;
        ended = true;
    }
};
thread_local Allowance_s allowance;

bool reserveKept(uint64_t bytes) {
    if (allowance.ended)
        return takeBudget(bytes);
    if (allowance.bytes < bytes) {
        const uint64_t missing = bytes - allowance.bytes;
        const uint64_t piece = missing > kBudgetPiece ? missing : kBudgetPiece;
        if (takeBudget(piece))
            allowance.bytes += piece;
        else if (takeBudget(missing))
            allowance.bytes += missing;
        else
            return false;
    }
    allowance.bytes -= bytes;
    return true;
}

void releaseKept(uint64_t bytes) {
    if (allowance.ended) {
        keptBytes.fetch_sub(bytes, std::memory_order_relaxed);
        return;
    }
    allowance.bytes += bytes;
    if (allowance.bytes > 2 * kBudgetPiece) {
        keptBytes.fetch_sub(allowance.bytes - kBudgetPiece, std::memory_order_relaxed);
        allowance.bytes = kBudgetPiece;
    }
}

} // namespace

// ---- Message_s ----------------------------------------------------------------

Message_s::Message_s() = default;

Message_s::~Message_s() {
    release();
    // A stand-alone message that was given a buffer without being posted.
    dropBlock();
    dropHeapBlock();
    if (spare_) {
        releaseKept(spareCapacity_);
        delete[] spare_;
    }
}

bool Message_s::post(uint64_t size, uint64_t id) {
    if (!lock_.tryLock())
        return false;
    if (state() != MESSAGE_FREE) {
        lock_.unlock();
        return false;
    }
    messageId_.store(id, std::memory_order_release);
    state_.store(MESSAGE_POSTED, std::memory_order_release);
    setBuffer(size);
    lock_.unlock();
    return true;
}

bool Message_s::markHandled() {
    lock_.lock();
    bool claimed = state() == MESSAGE_POSTED;
    if (claimed)
        state_.store(MESSAGE_HANDLED, std::memory_order_release);
    lock_.unlock();
    return claimed;
}

void Message_s::release() {
    lock_.lock();
    const bool freed = state() != MESSAGE_FREE;
    if (freed) {
        freeBuffer();
        owner_ = nullptr;
        handleId_ = 0;
        type_ = MESSAGE_NONE;
        connection_.clear();
        fileRange_.clear();
        state_.store(MESSAGE_FREE, std::memory_order_release);
    }
    lock_.unlock();
    // Listed only once it is unlocked (unless its taker still holds it), so that
    // the next taker finds it ready.
    if (freed && pool_)
        pool_->recycle(this);
}

bool Message_s::updateHandle() {
    Context_Manager_t* owner = owner_;
    if (!owner)
        return false;
    const uint64_t handleId = handleId_;
    Handle_s* handle = owner->running() ? owner->findHandle(handleId) : nullptr;
    if (handle)
        zvn_race_point(ZVN_RACE_UPDATE_HANDLE_FOUND, handleId);
    // Under the handle's lock and only while it still answers to the id: a
    // handle reused meanwhile (for a pending accept, say) is not this
    // message's, and its state is left alone.
    if (!handle || !handle->completed(handleId, type_, ioResult_)) {
        release();
        return false;
    }
    return true;
}

void Message_Connection_s::clear() {
    target.clear();
    port = 0;
    areaSize = 0;
    fileBacked = false;
    listening = nullptr;
}

void Message_File_Range_s::clear() {
    file.reset();
    offset = 0;
    length = 0;
}

Handle_s* Message_s::handle() const {
    return owner_ ? owner_->getHandle(handleId_) : nullptr;
}

void Message_s::dropHeapBlock() {
    if (heapCapacity_ == 0)
        return;
    // The larger of this block and the spare is kept (a connection whose reads
    // alternate between sizes would otherwise free and fault in its large block
    // again and again); the other one is freed.
    if (heapCapacity_ > spareCapacity_ && heapCapacity_ <= kKeptBlockMax &&
        reserveKept(heapCapacity_ - spareCapacity_)) {
        delete[] spare_;
        spare_ = buffer_;
        spareCapacity_ = heapCapacity_;
    } else {
        delete[] buffer_;
    }
    buffer_ = nullptr;
    heapCapacity_ = 0;
}

void Message_s::dropBlock() {
    if (!block_)
        return;
    if (buffer_ == block_)
        buffer_ = nullptr;
    if (pool_)
        pool_->giveBlock(block_);
    else
        delete[] block_;
    block_ = nullptr;
}

void Message_s::setBuffer(uint64_t size) {
    if (size == 0)
        return;
    if (size <= ZVN_MESSAGE_BLOCK_SIZE) {
        dropHeapBlock();
        if (!block_)
            block_ = pool_ ? pool_->takeBlock() : new char[ZVN_MESSAGE_BLOCK_SIZE];
        buffer_ = block_;
        bufferSize_ = size;
        return;
    }
    dropBlock();
    if (heapCapacity_ >= size + 1) {
        bufferSize_ = size;
        return;
    }
    dropHeapBlock(); // a larger block replaces the earlier one
    if (spare_ && spareCapacity_ >= size + 1) {
        buffer_ = spare_;
        heapCapacity_ = spareCapacity_;
        releaseKept(spareCapacity_);
        spare_ = nullptr;
        spareCapacity_ = 0;
    } else {
        buffer_ = new char[size + 1];
        heapCapacity_ = size + 1;
    }
    bufferSize_ = size;
}

void Message_s::freeBuffer() {
    if (bufferSize_ == 0)
        return;
    detachBlock();
    buffer_ = nullptr;
    bufferSize_ = 0;
}

void Message_s::detachBlock() {
    dropBlock();
    dropHeapBlock();
}

bool Message_s::attachBlock() {
    lock_.lock();
    const bool taken = state() != MESSAGE_FREE && bufferSize_ > 0;
    if (taken && !buffer_) {
        const uint64_t size = bufferSize_;
        bufferSize_ = 0;
        setBuffer(size);
    }
    lock_.unlock();
    return taken;
}

// ---- Message_Pool_t -------------------------------------------------------------

Message_Pool_t::Message_Pool_t() = default;

Message_Pool_t::~Message_Pool_t() {
    closeAll();
    SrwExclusiveGuard_t guard(&lock_);
    for (Message_s* m : messages_) {
        m->dropBlock(); // to this pool's lists, freed below
        m->pool_ = nullptr;
        delete m;
    }
    messages_.clear();
    messages_.shrink_to_fit();
    for (Block_Shard_s& shard : blockShards_) {
        std::lock_guard<std::mutex> g(shard.lock);
        for (char* block : shard.free)
            delete[] block;
        shard.free.clear();
        shard.freeCount.store(0, std::memory_order_relaxed);
    }
}

char* Message_Pool_t::takeBlock() {
    blocksInUse_.enterHere();
    const size_t own = threadShard();
    // The thread's own shard first, then the others, before a fresh block.
    for (size_t i = 0; i < kShards; ++i) {
        Block_Shard_s& shard = blockShards_[(own + i) % kShards];
        if (shard.freeCount.load(std::memory_order_relaxed) == 0)
            continue;
        std::lock_guard<std::mutex> g(shard.lock);
        if (shard.free.empty())
            continue;
        char* block = shard.free.back();
        shard.free.pop_back();
        shard.freeCount.store(shard.free.size(), std::memory_order_relaxed);
        return block;
    }
    return new char[ZVN_MESSAGE_BLOCK_SIZE];
}

void Message_Pool_t::giveBlock(char* block) {
    blocksInUse_.leaveHere();
    Block_Shard_s& shard = blockShards_[threadShard()];
    {
        std::lock_guard<std::mutex> g(shard.lock);
        if (shard.free.size() < kBlocksKeptPerShard) {
            shard.free.push_back(block);
            shard.freeCount.store(shard.free.size(), std::memory_order_relaxed);
            return;
        }
    }
    delete[] block;
}

size_t Message_Pool_t::blocksKept() const {
    size_t kept = 0;
    for (const Block_Shard_s& shard : blockShards_)
        kept += shard.freeCount.load(std::memory_order_relaxed);
    return kept;
}

uint64_t Message_Pool_t::nextId() {
    uint64_t id = ++idCounter_;
    if (id == 0)
        id = ++idCounter_;
    return id;
}

size_t Message_Pool_t::threadShard() {
    return platform::thread_number() % kShards;
}

void Message_Pool_t::recycle(Message_s* m) {
    Shard_s& shard = shards_[threadShard()];
    std::lock_guard<std::mutex> g(shard.lock);
    if (!m->listed_) {
        m->listed_ = true;
        shard.free.push_back(m);
        shard.freeCount.store(shard.free.size(), std::memory_order_relaxed);
    }
}

Message_s* Message_Pool_t::takeFree(uint64_t size, uint64_t id) {
    using Free = Free_Records_t<Message_s>;
    auto tryTake = [&](Message_s* m) {
        // Free but locked for a moment (a late completion looking at it, or its
        // last taker has not unlocked it yet): busy.
        if (!m->tryLock())
            return Free::BUSY;
        if (m->post(size, id))
            return Free::TAKEN;
        m->unlock();
        return Free::GONE;
    };
    // The thread's own shard first, then the others, so that messages freed on
    // one thread are reused by the others before the pool grows.
    const size_t own = threadShard();
    for (size_t i = 0; i < kShards; ++i) {
        Shard_s& shard = shards_[(own + i) % kShards];
        if (shard.freeCount.load(std::memory_order_relaxed) == 0)
            continue;
        if (Message_s* m = Free::take(shard.lock, shard.free, tryTake, &shard.freeCount))
            return m;
    }
    return nullptr;
}

Message_s* Message_Pool_t::get(uint64_t size) {
    const uint64_t id = nextId();
    {
        SrwSharedGuard_t guard(&lock_);
        if (Message_s* m = takeFree(size, id))
            return m;
    }
    auto* m = new Message_s();
    m->pool_ = this;
    m->post(size, id);
    m->lock();
    SrwExclusiveGuard_t guard(&lock_);
    messages_.push_back(m);
    return m;
}

size_t Message_Pool_t::countInUse() {
    size_t n = 0;
    for (Message_s* m : messages_)
        if (m->state() != MESSAGE_FREE)
            ++n;
    return n;
}

// Holds the pool's exclusive lock throughout, so no message can be taken meanwhile.
// Messages still in use after the wait are released by force. That is safe
// because the program closes its handles first: a socket close completes every
// operation pending on it, so no operation still refers to a message or its
// buffer, and any completion still on its way finds the message free and is
// ignored by markHandled.
bool Message_Pool_t::tryCloseAll() {
    SrwExclusiveGuard_t guard(&lock_);
    size_t left = countInUse();
    for (int counts = 1; left > 0 && counts < 10; ++counts) {
        platform::sleep_ms(1000);
        left = countInUse();
    }
    if (left > 0)
        for (Message_s* m : messages_)
            m->release();
    return left == 0;
}

void Message_Pool_t::closeAll() {
    size_t tries = 0;
    while (!tryCloseAll()) {
        if (++tries >= 601) {
            zvn_print_errorf(0, ZVN_HERE,
                             "### Nao conseguiu fechar todas Mensagens (tentativas: %zu)", tries);
            break;
        }
        platform::sleep_ms(100);
    }
    SrwExclusiveGuard_t guard(&lock_);
    for (Message_s* m : messages_)
        if (m->state() != MESSAGE_FREE)
            m->release();
}

bool Message_Pool_t::start() {
    tryCloseAll();
    return true;
}

void Message_Pool_t::getInfo(std::string& out) {
    int free = 0, accepting = 0, posted = 0, handled = 0, total = 0;
    size_t memory = 0;
    {
        SrwSharedGuard_t guard(&lock_);
        for (Message_s* m : messages_) {
            ++total;
            switch (m->state()) {
            case MESSAGE_FREE:
                ++free;
                break;
            case MESSAGE_POSTED:
                if (m->type_ == ACCEPT)
                    ++accepting;
                else
                    ++posted;
                break;
            case MESSAGE_HANDLED:
                ++handled;
                break;
            }
            // Every message counts at least one data block's size.
            memory +=
                m->bufferSize_ > ZVN_MESSAGE_BLOCK_SIZE ? m->bufferSize_ : ZVN_MESSAGE_BLOCK_SIZE;
        }
    }
    char text[512];
    snprintf(text, sizeof(text),
             "\n*** Message Pool Info ***\nFree             = %8d\nPosted in accept = %8d\n"
             "Posted           = %8d\nHandled          = %8d\nTotal            = %8d\n"
             "Buffer memory    = %8zu bytes\n",
             free, accepting, posted, handled, total, memory);
    out += text;
}

size_t Message_Pool_t::count() {
    SrwSharedGuard_t guard(&lock_);
    return messages_.size();
}

// Looks through the records: only diagnostics and tests look messages up by
// id, so taking and giving back messages keeps no index for them.
Message_s* Message_Pool_t::find(uint64_t id) {
    if (id == 0)
        return nullptr;
    SrwSharedGuard_t guard(&lock_);
    for (Message_s* m : messages_)
        if (m->messageId_.load(std::memory_order_acquire) == id)
            return m;
    return nullptr;
}

Message_s* Message_Pool_t::findPosted(uint64_t id) {
    Message_s* m = find(id);
    if (!m)
        return nullptr;
    if (m->markHandled())
        return m;
    m->release();
    return nullptr;
}
