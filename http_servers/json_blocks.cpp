#include "http_servers/json_blocks.h"

#include <cjson/cJSON.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define JSON_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define JSON_BLOCKS_ASAN 1
#endif
#endif

namespace {

// Sizes 24, 40, 56, ... 264: the usable sizes of the C library's small blocks.
// A request is made as the size of its kind, so that the block made has that
// usable size exactly, and goes back to the same kind when it is freed.
constexpr size_t kSmallest = 24;
constexpr size_t kStep = 16;
constexpr size_t kKinds = (kJsonLargestKeptBlock - kSmallest) / kStep + 1;

constexpr size_t kindSize(size_t kind) {
    return kSmallest + kind * kStep;
}

// The kind whose blocks serve size bytes; kKinds when none does.
size_t kindServing(size_t size) {
    if (size <= kSmallest)
        return 0;
    const size_t kind = (size - kSmallest + kStep - 1) / kStep;
    return kind < kKinds ? kind : kKinds;
}

// The kind a block of usable bytes is kept as (the largest it can serve);
// kKinds when it is kept as none.
size_t kindOfUsable(size_t usable) {
    if (usable < kSmallest)
        return kKinds;
    const size_t kind = (usable - kSmallest) / kStep;
    return kind < kKinds ? kind : kKinds;
}

struct Kept_Blocks_s {
    void* blocks[kKinds][kJsonBlocksKept];
    size_t counts[kKinds] = {};

    ~Kept_Blocks_s() {
        for (size_t kind = 0; kind < kKinds; ++kind)
            for (size_t i = 0; i < counts[kind]; ++i) {
#ifdef JSON_BLOCKS_ASAN
                ASAN_UNPOISON_MEMORY_REGION(blocks[kind][i], kindSize(kind));
#endif
                std::free(blocks[kind][i]);
            }
    }
};

// The thread's store, reachable until the thread's own objects are destroyed
// (blocks freed after that go to the C library).
thread_local Kept_Blocks_s* keptBlocks = nullptr;
thread_local bool keptBlocksGone = false;

struct Kept_Blocks_Owner_s {
    Kept_Blocks_Owner_s() { keptBlocks = &store; }
    ~Kept_Blocks_Owner_s() {
        keptBlocks = nullptr;
        keptBlocksGone = true;
    }
    Kept_Blocks_s store;
};

Kept_Blocks_s* threadKeptBlocks() {
    if (keptBlocks == nullptr && !keptBlocksGone) {
        thread_local Kept_Blocks_Owner_s owner;
        (void)owner;
    }
    return keptBlocks;
}

} // namespace

void* json_block_allocate(size_t size) {
    const size_t kind = kindServing(size);
    if (kind == kKinds)
        return std::malloc(size);
    if (Kept_Blocks_s* kept = threadKeptBlocks(); kept != nullptr && kept->counts[kind] > 0) {
        void* block = kept->blocks[kind][--kept->counts[kind]];
#ifdef JSON_BLOCKS_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block, kindSize(kind));
#endif
        return block;
    }
    return std::malloc(kindSize(kind));
}

void json_block_free(void* block) {
    if (block == nullptr)
        return;
#ifdef JSON_BLOCKS_ASAN
    // A kept block is poisoned: freeing it again is a fault of the caller.
    if (__asan_address_is_poisoned(block)) {
        std::fprintf(stderr, "json_block_free: a block freed twice, or never allocated: %p\n",
                     block);
        std::abort();
    }
#endif
    const size_t kind = kindOfUsable(malloc_usable_size(block));
    Kept_Blocks_s* kept = kind == kKinds ? nullptr : threadKeptBlocks();
    if (kept == nullptr || kept->counts[kind] == kJsonBlocksKept) {
        std::free(block);
        return;
    }
#ifdef JSON_BLOCKS_ASAN
    ASAN_POISON_MEMORY_REGION(block, kindSize(kind));
#endif
    kept->blocks[kind][kept->counts[kind]++] = block;
}

size_t json_blocks_kept() {
    const Kept_Blocks_s* kept = threadKeptBlocks();
    size_t total = 0;
    if (kept != nullptr)
        for (size_t count : kept->counts)
            total += count;
    return total;
}

void json_keep_freed_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        cJSON_Hooks hooks{&json_block_allocate, &json_block_free};
        cJSON_InitHooks(&hooks);
    });
}
