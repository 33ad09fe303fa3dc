#pragma once
// The arena a DeepSeek-V4 model keeps its host copies in: buffers are taken
// one by one and all returned together when the arena goes away. A slice
// stays valid for the arena's life, however many are taken after it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace deepseek_v4 {

class HostArena {
public:
    // n values, uninitialised. n = 0 gives an empty slice and takes nothing.
    // Errors: OutOfMemory (the byte count overflows or the allocation fails).
    base::Result<std::span<float>> floats(std::size_t n);
    base::Result<std::span<std::int64_t>> int64s(std::size_t n);

    // Bytes handed out so far.
    std::size_t bytes() const { return bytes_; }

private:
    base::Result<void*> take(std::size_t n, std::size_t size);

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t bytes_ = 0;
};

}  // namespace deepseek_v4
