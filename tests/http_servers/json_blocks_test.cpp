// The blocks cJSON allocates, kept by each thread: what a block of each size
// serves, the bound on what a thread keeps, blocks that cross threads and
// trees built, printed and freed through the store.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_servers/json_blocks.h"

namespace {

// Each thread starts with an empty store; tests that count run on their own thread.
template <typename Body> void onFreshThread(Body body) {
    std::thread worker(body);
    worker.join();
}

TEST(JsonBlocks, ABlockHoldsWhatWasAskedAndGoesBackToItsSize) {
    onFreshThread([] {
        for (size_t size : {0u, 1u, 8u, 9u, 17u, 24u, 40u, 64u, 100u, 247u, 248u, 249u, 4096u}) {
            SCOPED_TRACE(size);
            auto* block = static_cast<unsigned char*>(json_block_allocate(size));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
            std::memset(block, 0xA5, size);
            const size_t before = json_blocks_kept();
            json_block_free(block);
            // Up to the largest kept size, the block is kept and is the next
            // one of its size; a larger one goes back to the C library.
            if (size <= kJsonLargestKeptBlock) {
                EXPECT_EQ(json_blocks_kept(), before + 1);
                void* again = json_block_allocate(size);
                EXPECT_EQ(again, block);
                EXPECT_EQ(json_blocks_kept(), before);
                json_block_free(again);
            } else {
                EXPECT_EQ(json_blocks_kept(), before);
            }
        }
    });
}

TEST(JsonBlocks, AKeptBlockServesEverySizeUpToItsOwn) {
    onFreshThread([] {
        // Sizes 41 to 56 are one kind: a block freed after serving one serves the others.
        void* first = json_block_allocate(56);
        json_block_free(first);
        for (size_t size = 41; size <= 56; ++size) {
            void* block = json_block_allocate(size);
            EXPECT_EQ(block, first) << size;
            std::memset(block, 1, size);
            json_block_free(block);
        }
        // 40 is the kind below, 57 the kind above.
        void* below = json_block_allocate(40);
        void* above = json_block_allocate(57);
        EXPECT_NE(below, first);
        EXPECT_NE(above, first);
        json_block_free(below);
        json_block_free(above);
        EXPECT_EQ(json_blocks_kept(), 3u);
        json_block_free(nullptr);
        EXPECT_EQ(json_blocks_kept(), 3u);
    });
}

TEST(JsonBlocks, AThreadKeepsABoundedNumberOfEachSize) {
    onFreshThread([] {
        std::vector<void*> blocks;
        for (size_t i = 0; i < kJsonBlocksKept + 20; ++i)
            blocks.push_back(json_block_allocate(64));
        std::set<void*> distinct(blocks.begin(), blocks.end());
        EXPECT_EQ(distinct.size(), blocks.size());
        for (void* block : blocks)
            json_block_free(block);
        EXPECT_EQ(json_blocks_kept(), kJsonBlocksKept);
        // Another size has its own room.
        void* other = json_block_allocate(200);
        json_block_free(other);
        EXPECT_EQ(json_blocks_kept(), kJsonBlocksKept + 1);
        // The kept blocks are freed when the thread ends (the leak check sees any left).
    });
}

TEST(JsonBlocks, ABlockMadeOnOneThreadIsKeptByTheThreadThatFreesIt) {
    std::vector<void*> made;
    onFreshThread([&made] {
        for (int i = 0; i < 10; ++i)
            made.push_back(json_block_allocate(72));
        EXPECT_EQ(json_blocks_kept(), 0u);
    });
    onFreshThread([&made] {
        for (void* block : made)
            json_block_free(block);
        EXPECT_EQ(json_blocks_kept(), made.size());
        std::set<void*> served;
        for (size_t i = 0; i < made.size(); ++i)
            served.insert(json_block_allocate(72));
        EXPECT_EQ(served, std::set<void*>(made.begin(), made.end()));
        for (void* block : served)
            json_block_free(block);
    });
}

TEST(JsonBlocks, TreesAreBuiltPrintedAndFreedThroughTheStore) {
    json_keep_freed_blocks();
    json_keep_freed_blocks(); // a second call changes nothing
    const std::string text =
        "{\"action\":\"execute\",\"session-id\":\"A1B2C3D4E5F60718\",\"msgType\":0,"
        "\"payload\":\"" +
        std::string(300, 'x') + "\",\"list\":[1,2.5,\"three\",{\"four\":null}]}";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&text] {
            for (int i = 0; i < 200; ++i) {
                cJSON* tree = cJSON_Parse(text.c_str());
                ASSERT_NE(tree, nullptr);
                cJSON* copy = cJSON_Duplicate(tree, true);
                cJSON_SetValuestring(cJSON_GetObjectItem(copy, "action"), "a longer action text");
                char* printed = cJSON_PrintUnformatted(tree);
                ASSERT_NE(printed, nullptr);
                EXPECT_EQ(std::string(printed), text);
                cJSON_free(printed);
                cJSON_Delete(tree);
                char* printedCopy = cJSON_Print(copy);
                ASSERT_NE(printedCopy, nullptr);
                EXPECT_NE(std::strstr(printedCopy, "\"a longer action text\""), nullptr);
                cJSON_free(printedCopy);
                cJSON_Delete(copy);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
}

TEST(JsonBlocksDeathTest, ABlockFreedTwiceStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* block = json_block_allocate(64);
            json_block_free(block);
            json_block_free(block);
        },
        "freed twice");
}

#if defined(__SANITIZE_ADDRESS__)
// A block the store keeps is still reported when it is used after cJSON freed it.
TEST(JsonBlocksDeathTest, AKeptBlockUsedAfterItWasFreedIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile char*>(json_block_allocate(64));
            json_block_free(const_cast<char*>(block));
            block[10] = 1;
        },
        "use-after-poison");
}
#endif

} // namespace
