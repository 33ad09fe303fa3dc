#pragma once
// The allocator's accounting. Freed buffers go to a cache (up to the cache
// limit) and are reused by later allocations of the same size.
#include <cstddef>

namespace mx {

// Bytes held by live arrays (including mapped safetensors files).
std::size_t get_active_memory();
// Highest active memory since start or since reset_peak_memory(), which sets
// it to zero.
std::size_t get_peak_memory();
void reset_peak_memory();
// Bytes held by the buffer cache.
std::size_t get_cache_memory();
// Returns the previous limit. 0 disables the cache.
std::size_t set_cache_limit(std::size_t limit);
void clear_cache();
// Recorded only (there is no wired memory on this machine); returns the
// previous value.
std::size_t set_wired_limit(std::size_t limit);
std::size_t get_wired_limit();

}  // namespace mx
