#pragma once
// The buffer allocator behind every array: 64-byte aligned blocks, a cache of
// freed blocks reused by size, and the active / peak / cache accounting.
#include <cstddef>

namespace mx::detail::allocator {

// Never returns null; throws std::runtime_error when memory runs out.
void* allocate(std::size_t bytes);
void release(void* ptr, std::size_t bytes);
// Memory the arrays use that the allocator did not hand out (mapped files).
void add_external(std::size_t bytes);
void remove_external(std::size_t bytes);

}  // namespace mx::detail::allocator
