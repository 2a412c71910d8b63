#pragma once

// Memory for array storage. Blocks an array gives back are kept by size
// class and handed out again, so a step that runs over and over takes no
// memory from the system once it has run: fresh large blocks come straight
// from mmap and fault every page in again on every step. What is kept is
// bounded; a block that would pass the bound empties the cache first, and
// so does a request the system cannot meet.

#include <cstddef>

namespace mlx::core::detail {

// A block of at least nbytes bytes, 64-byte aligned; its capacity (what
// release_block takes back) is written to capacity. Throws std::bad_alloc.
void* acquire_block(size_t nbytes, size_t* capacity);
void release_block(void* block, size_t capacity);

// Returns every kept block to the system.
void clear_buffer_cache();

// Bytes kept for reuse now, and blocks taken from the system so far.
size_t buffer_cache_bytes();
size_t buffer_cache_misses();

}  // namespace mlx::core::detail
