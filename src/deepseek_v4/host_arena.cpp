/*
 * Hands out typed slices of heap blocks; both typed methods go through one byte-level allocator,
 * and the arena owns each block, so a slice must not outlive it.
 */
#include "deepseek_v4/host_arena.h"

#include <limits>
#include <new>

#include "base/error_names.h"

namespace deepseek_v4 {

base::Result<void*> HostArena::take(std::size_t n, std::size_t size) {
    // Dividing avoids wrap-around: with 4-byte floats and a 64-bit size_t, n = 2^62 would multiply
    // to 0 bytes. `size` must be non-zero.
    if (n > std::numeric_limits<std::size_t>::max() / size)
        return base::fail(base::errors::kOutOfMemory, "a host buffer's size overflows");
    std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[n * size]);
    if (!block) return base::fail(base::errors::kOutOfMemory, "a host buffer cannot be allocated");
    // Read before the move empties `block`; when blocks_ grows, only the owning pointers move, so
    // earlier slices keep their addresses.
    void* data = block.get();
    blocks_.push_back(std::move(block));
    bytes_ += n * size;
    return data;
}

base::Result<std::span<float>> HostArena::floats(std::size_t n) {
    if (n == 0) return std::span<float>{};
    auto data = take(n, sizeof(float));
    if (!data) return std::unexpected(data.error());
    return std::span<float>(static_cast<float*>(*data), n);
}

base::Result<std::span<std::int64_t>> HostArena::int64s(std::size_t n) {
    if (n == 0) return std::span<std::int64_t>{};
    auto data = take(n, sizeof(std::int64_t));
    if (!data) return std::unexpected(data.error());
    // A new[] of std::byte is aligned for fundamental types that fit in it, so this cast is well
    // aligned.
    return std::span<std::int64_t>(static_cast<std::int64_t*>(*data), n);
}

}  // namespace deepseek_v4
