#pragma once
// Storage that starts as NaN wherever nothing was written, for the tests of
// caches that grow without filling their new storage.
#include <cmath>
#include <cstddef>
#include <vector>

#include "mx/ops.h"

namespace kvtest {

// Leaves NaN-filled blocks of `bytes` in the allocator's cache, so storage
// allocated next at that size starts as NaN wherever nothing was written.
inline void poisonBlocks(std::size_t bytes, int count) {
    std::vector<mx::array> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back(mx::full({static_cast<int>(bytes / 4)}, mx::array(NAN)));
    mx::eval(blocks);
}

}  // namespace kvtest
