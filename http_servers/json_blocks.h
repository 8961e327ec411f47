// The blocks cJSON allocates, kept by each thread when they are freed.
//
// Every request and answer of the session protocol is a cJSON tree: one block
// for each item, member name and string, some forty a round trip of a long
// poll, freed a tree at a time. The C library keeps only a few freed blocks of
// a size per thread; the rest of a tree goes back to its arenas and is taken
// out of them again for the next tree. Here each thread keeps up to
// kJsonBlocksKept freed blocks of each of a few sizes, and hands them out
// again for cJSON's next blocks.
//
// A block is the C library's with a small head before it that tells its size
// and whether it is kept already: cJSON's blocks go to cJSON_free (as cJSON
// asks once its allocator is set), never to free(), and a block freed twice,
// or one that the store did not make, stops the program at once. A thread's
// kept blocks are freed when the thread ends.
#pragma once

#include <cstddef>

// Makes cJSON take its blocks from, and give them back to, the calling
// thread's store. Call it before a second thread uses cJSON (a static
// initializer of the JSON server does); later calls change nothing.
void json_keep_freed_blocks();

// The block store's own functions (what cJSON is given).
void* json_block_allocate(size_t size);
void json_block_free(void* block);

// How many blocks the calling thread keeps now (for tests).
size_t json_blocks_kept();

// The most freed blocks of one size a thread keeps.
constexpr size_t kJsonBlocksKept = 64;
// The largest block kept (bytes asked for).
constexpr size_t kJsonLargestKeptBlock = 248;
