#include "http_servers/json_blocks.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/thread_store.h"

#if defined(__SANITIZE_ADDRESS__)
// A kept block's body is marked unusable while the store holds it, so that the
// address checker still reports a use after cJSON freed it.
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#endif

namespace {

// Each block starts with a head that tells its kind and whether it is kept
// (freed): 16 bytes, so that what follows it is aligned as malloc aligns.
struct Block_Head_s {
    uint32_t mark;
    uint8_t kind;
    uint8_t kept;
    uint8_t unused[10];
};
static_assert(sizeof(Block_Head_s) == 16);
constexpr uint32_t kMark = 0x4A534F4Eu;

// The sizes kept: 8, 24, 40, ... 248 bytes after the head, so that the C
// library's block (head included) is one of its small sizes exactly.
constexpr size_t kSmallest = 8;
constexpr size_t kStep = 16;
constexpr size_t kKinds = (kJsonLargestKeptBlock - kSmallest) / kStep + 1;
static_assert(kSmallest + (kKinds - 1) * kStep == kJsonLargestKeptBlock);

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

Block_Head_s* headOf(void* block) {
    return static_cast<Block_Head_s*>(block) - 1;
}

void markKept([[maybe_unused]] Block_Head_s* head, [[maybe_unused]] bool kept) {
#if defined(__SANITIZE_ADDRESS__)
    if (kept)
        __asan_poison_memory_region(head + 1, kindSize(head->kind));
    else
        __asan_unpoison_memory_region(head + 1, kindSize(head->kind));
#endif
}

[[noreturn]] void refuse(void* block, const char* what) {
    std::fprintf(stderr, "json_block_free: %s: %p\n", what, block);
    std::abort();
}

struct Kept_Blocks_s {
    Block_Head_s* blocks[kKinds][kJsonBlocksKept];
    size_t counts[kKinds] = {};

    ~Kept_Blocks_s() {
        for (size_t kind = 0; kind < kKinds; ++kind)
            for (size_t i = 0; i < counts[kind]; ++i) {
                markKept(blocks[kind][i], false);
                std::free(blocks[kind][i]);
            }
    }
};

// The thread's store (blocks freed after the thread's objects are gone go back
// to the C library).
Kept_Blocks_s* threadKeptBlocks() {
    return platform::ThreadStore<Kept_Blocks_s>::get();
}

} // namespace

void* json_block_allocate(size_t size) {
    const size_t kind = kindServing(size);
    Block_Head_s* head = nullptr;
    if (kind < kKinds) {
        Kept_Blocks_s* kept = threadKeptBlocks();
        if (kept != nullptr && kept->counts[kind] > 0) {
            head = kept->blocks[kind][--kept->counts[kind]];
            markKept(head, false);
        } else
            head = static_cast<Block_Head_s*>(std::malloc(sizeof(Block_Head_s) + kindSize(kind)));
    } else if (size <= SIZE_MAX - sizeof(Block_Head_s)) {
        head = static_cast<Block_Head_s*>(std::malloc(sizeof(Block_Head_s) + size));
    }
    if (head == nullptr)
        return nullptr;
    head->mark = kMark;
    head->kind = static_cast<uint8_t>(kind);
    head->kept = 0;
    return head + 1;
}

void json_block_free(void* block) {
    if (block == nullptr)
        return;
    Block_Head_s* head = headOf(block);
    if (head->mark != kMark)
        refuse(block, "a block the JSON store did not make");
    if (head->kept != 0)
        refuse(block, "a block freed twice");
    const size_t kind = head->kind;
    Kept_Blocks_s* kept = kind < kKinds ? threadKeptBlocks() : nullptr;
    if (kept == nullptr || kept->counts[kind] == kJsonBlocksKept) {
        head->mark = 0;
        std::free(head);
        return;
    }
    head->kept = 1;
    markKept(head, true);
    kept->blocks[kind][kept->counts[kind]++] = head;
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
